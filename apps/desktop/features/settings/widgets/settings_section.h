#pragma once

#include <QString>
#include <QWidget>

#include <optional>

class QLabel;

namespace qv {

// A settings page: its bold title on its own line, then the page's content.
class SettingsSectionLayout : public QWidget {
    Q_OBJECT

public:
    // `content` is placed below the title and reparented to this layout.
    SettingsSectionLayout(const QString &title, QWidget *content, QWidget *parent);

    QLabel *titleLabel() const { return _title; }
    void setTitle(const QString &title);

private:
    QLabel *_title;
};

// One titled setting: the title with an optional description under it, an optional
// control beside that text block (a checkbox, in practice) and an optional control below
// it across the full width. The section leaves its controls as given.
class SettingsSection : public QWidget {
    Q_OBJECT

public:
    struct Params {
        QString title;
        std::optional<QString> description{};
        QWidget *below = nullptr;
        QWidget *right = nullptr;
    };

    SettingsSection(Params params, QWidget *parent);

    QLabel *titleLabel() const { return _title; }
    // Null without a description.
    QLabel *descriptionLabel() const { return _description; }
    void setTexts(const QString &title, const std::optional<QString> &description);

private:
    QLabel *_title;
    QLabel *_description = nullptr;
};

} // namespace qv

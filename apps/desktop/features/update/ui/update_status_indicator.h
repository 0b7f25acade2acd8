#pragma once

#include "apps/desktop/features/update/cubit/update_cubit.h"
#include "runtime/async/stream.h"

#include <QColor>
#include <QWidget>

#include <memory>

namespace qv {

class CircularProgressIndicator;

// The update status as a 20 x 20 glyph with a tooltip, for a header beside the version.
// Pointing at it starts a check; in the two actionable statuses a click downloads the
// offered update or opens the restart dialog. It reads UpdateCubit from the scopes above.
class UpdateStatusIndicator final : public QWidget {
    Q_OBJECT

public:
    enum class Glyph { cloudCheck, cloudDownload, cloudCrossed, restart, progress };

    explicit UpdateStatusIndicator(QWidget *parent);
    ~UpdateStatusIndicator() override;

    QSize sizeHint() const override { return {20, 20}; }

    Glyph glyph() const { return _glyph; }
    QColor glyphColor() const { return _color; }
    bool isClickable() const { return _clickable; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    // What a click does: download an available update or offer the restart.
    void activate();
    void rebuild(const UpdateState &state);
    QCoro::Task<void> download();

    std::shared_ptr<UpdateCubit> _cubit;
    CircularProgressIndicator *_progress;
    UpdateState _built;
    Glyph _glyph = Glyph::cloudCheck;
    QColor _color;
    bool _clickable = false;
    StreamSubscription _states;
};

} // namespace qv

#pragma once

#include <QMap>
#include <QString>

namespace qv {

// A text of the UI catalogue by its dotted key, with named parameters; screens resolve
// it in the locale current when they show it.
struct CatalogueText {
    QString key;
    QMap<QString, QString> parameters;

    friend bool operator==(const CatalogueText &, const CatalogueText &) = default;
};

} // namespace qv

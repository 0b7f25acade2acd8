#include "keyterm.h"

#include "packages/common/models/record_fields.h"

namespace qv {

template <typename Visit>
void Keyterm::visitFields(Visit &&visit)
{
    visit("key", &Data::key);
    visit("term", &Data::term);
}

Keyterm::Keyterm(QString key, QString term) : _d{std::move(key), std::move(term)} {}

QString Keyterm::key() const { return requireField(_d.key); }
QString Keyterm::term() const { return requireField(_d.term); }

QV_RECORD_COMMON_MEMBERS(Keyterm)

} // namespace qv

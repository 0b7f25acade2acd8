#include "handoff_text_rules.h"

#include "packages/updrover/shared/digest.h"

#include <algorithm>

namespace qv::updroverkit {

bool isValidDigest(QStringView text)
{
    return updrover::shared::isDigestText(text);
}

bool isValidReadyToken(QStringView text)
{
    return text.size() >= 43 && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](QChar c) {
               const char16_t u = c.unicode();
               return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'-'
                   || u == u'_';
           });
}

} // namespace qv::updroverkit

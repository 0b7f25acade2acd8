#include "packages/common/utils/json_syntax_error.h"

namespace qv {

QString jsonSyntaxErrorText(const std::exception &error)
{
    QString text = QString::fromUtf8(error.what());
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while
    // parsing value - invalid literal; last read: '<input>'; expected ..."
    if (text.startsWith(u'[')) {
        const qsizetype end = text.indexOf(QLatin1StringView("] "));
        if (end > 0) {
            text = text.mid(end + 2);
        }
    }
    const qsizetype input = text.indexOf(QLatin1StringView("; last read:"));
    if (input >= 0) {
        text.truncate(input);
    }
    return text;
}

} // namespace qv

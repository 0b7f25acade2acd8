#include "ffmpeg_support.h"

namespace qv::capturio_macos {

QString avErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

} // namespace qv::capturio_macos

#include "ffmpeg_support.h"

namespace qv::capturio_macos {

QString avErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

void quietFfmpeg()
{
    av_log_set_level(AV_LOG_ERROR);
}

} // namespace qv::capturio_macos

#pragma once

#include "packages/updrover/src/core/update_errors.h"

#include <QString>

namespace qv::updrover::test {

// How `call` ended: "ok", or the kind of update error and its message ("format: ...",
// "state: ...", "unsupported: ...").
template <typename Call>
QString updateFailure(Call &&call)
{
    try {
        call();
    } catch (const UpdateFormatError &error) {
        return QStringLiteral("format: ") + error.message();
    } catch (const UpdateStateError &error) {
        return QStringLiteral("state: ") + error.message();
    } catch (const UpdateUnsupportedError &error) {
        return QStringLiteral("unsupported: ") + error.message();
    }
    return QStringLiteral("ok");
}

} // namespace qv::updrover::test

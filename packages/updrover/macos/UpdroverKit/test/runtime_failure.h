#pragma once

#include "packages/updrover/macos/UpdroverKit/runtime_error.h"
#include "packages/updrover/shared/json_document.h"

#include <QString>

namespace qv::updroverkit::test {

// How `call` ended: "ok", a RuntimeError's description (the outcome's name and the
// message, or the message alone for an invalid configuration), or "json" for text the
// JSON reader refused.
template <typename Call>
QString runtimeFailure(Call &&call)
{
    try {
        call();
    } catch (const RuntimeError &error) {
        return error.errorDescription();
    } catch (const updrover::shared::JsonDocumentError &) {
        return QStringLiteral("json");
    }
    return QStringLiteral("ok");
}

} // namespace qv::updroverkit::test

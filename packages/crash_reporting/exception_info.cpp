#include "packages/crash_reporting/exception_info.h"

#include "packages/crash_reporting/stack_trace.h"
#include "runtime/core/echoing_error.h"

#include <cxxabi.h>

#include <typeinfo>

namespace qv::crash {

ExceptionInfo describeException(std::exception_ptr error) noexcept
{
    if (!error) {
        return {};
    }
    try {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            return {demangle(typeid(e).name()), QString::fromStdString(reportableMessage(e))};
        } catch (...) {
            const std::type_info *type = abi::__cxa_current_exception_type();
            return {type ? demangle(type->name()) : QStringLiteral("unknown"), {}};
        }
    } catch (...) {
        // Building the texts failed (out of memory): say so rather than throw.
        return {QStringLiteral("unknown"), {}};
    }
}

} // namespace qv::crash

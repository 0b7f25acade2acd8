#include "runtime/async/cubit.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace qv::detail {

QString unqualifiedTypeName(const std::type_info &type)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                      std::free);
    const std::string name = status == 0 && demangled ? demangled.get() : type.name();

    // Drop the qualifiers of the outermost name only; template arguments keep theirs.
    std::size_t start = 0;
    int depth = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '<' || c == '(') {
            ++depth;
        } else if (c == '>' || c == ')') {
            --depth;
        } else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            start = i + 2;
            ++i;
        }
    }
    return QString::fromStdString(name.substr(start));
}

} // namespace qv::detail

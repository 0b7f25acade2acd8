#include "capture_enums.h"

namespace qv {

InputDeviceType inputDeviceTypeFromString(const std::optional<QString> &name)
{
    if (!name) {
        return InputDeviceType::unknown;
    }
    return captureEnumFromName<InputDeviceType>(*name).value_or(InputDeviceType::unknown);
}

} // namespace qv

#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_repository.h"

namespace qv {

DictationIndicatorRepository::DictationIndicatorRepository(UiInstance &instance, std::weak_ptr<ErrorReporter> errors)
    : _service(instance, errors)
    , _window(instance, StreamController<bool>::broadcast(Delivery::Sync, errors))
{
}

} // namespace qv

#include "badinput/handles.h"

namespace badinput {

Cases DeviceCoreCases() {
    return {};
}

void EnsureHandles() {}

}  // namespace badinput

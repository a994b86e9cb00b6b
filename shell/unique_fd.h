#pragma once

#include "core/unique_fd.h"

namespace tarnwick::shell {

using core::UniqueFd;

} // namespace tarnwick::shell

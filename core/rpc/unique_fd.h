#pragma once

#include "core/unique_fd.h"

namespace tarnwick::core::rpc {

using core::UniqueFd;

} // namespace tarnwick::core::rpc

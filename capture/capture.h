#pragma once

// tarnwick_capture: screen sharing for X11 sessions. Each concept has its own header under
// capture/ (frames, x11/, sources, pipeline, service).
namespace tarnwick::capture {}

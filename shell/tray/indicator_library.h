#pragma once

#include "core/error.h"

#include <gtk/gtk.h>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::shell {

// The few functions of the status-icon library that the tray uses, declared here so that the
// library is needed only at run time. The indicator is a GObject; the tray owns one reference.
struct IndicatorLibrary {
    using Indicator = GObject;
    enum Category { ApplicationStatus = 0 };
    enum Status { Passive = 0, Active = 1 };

    Indicator* (*indicator_new)(const char* id, const char* icon_name, int category);
    void (*set_status)(Indicator*, int status);
    void (*set_menu)(Indicator*, GtkMenu*);
    void (*set_icon_theme_path)(Indicator*, const char* path);
    void (*set_icon_full)(Indicator*, const char* icon_name, const char* description);
    void (*set_title)(Indicator*, const char* title);
};

// The libraries tried in order: the maintained one first, the older one second.
std::vector<std::string> default_indicator_libraries();

// Opens the first of `names` that loads and has every function. The error holds each attempt's
// loader text, joined by "; ". A loaded library stays loaded until the process ends: it registers
// GObject types, which must not outlive their code. Main thread.
core::Result<IndicatorLibrary> load_indicator_library(std::span<const std::string> names);

} // namespace tarnwick::shell

#pragma once

#include "core/error.h"
#include "shell/user_event.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

// Desktop notifications through the freedesktop notification service on the session bus.
namespace tarnwick::shell {

// What the page's "notify" message asks for, already cut to its limits.
struct NotificationRequest {
    std::string id;    // at most 64 characters; "" when missing
    std::string title; // at most 200 characters; "Tarnwick" when missing (an empty title stays empty)
    std::string body;  // at most 1000 characters
};

// Reads "id", "title" and "body" of a "notify" message; members of another JSON type count as missing.
NotificationRequest notification_request(const nlohmann::json& message);

enum class NotificationOutcome {
    DefaultAction, // the user clicked the notification
    OtherAction,
    Closed,      // expired, dismissed or closed by the service
    ServiceGone, // the service, or the bus itself, went away before reporting anything
};

// Shows the notification and blocks until the service reports its action or its closing. Uses a
// bus connection and a main context of its own, so it may run on any thread but the main one.
core::Result<NotificationOutcome> show_desktop_notification(const NotificationRequest& request);

// The thread body: shows the notification, calls `on_click` with the id when its default action
// is invoked, and logs the warning "notification: {}" when it can't be shown.
void show_notification(const NotificationRequest& request,
                       const std::function<void(const std::string&)>& on_click);

// Runs show_notification on a detached, unnamed thread; panics when the thread can't start.
void spawn_notification(NotificationRequest request, std::function<void(const std::string&)> on_click);

// The same, sending UserEvent::NotificationClicked through `proxy` for a click.
void spawn_notification(NotificationRequest request, EventLoopProxy proxy);

struct App;

// A click on a notification: the main window comes forward (a window hidden in the tray stays
// hidden) and the page hears {"id"} on channel "notification". Main thread only.
void on_notification_clicked(App& app, const std::string& id);

} // namespace tarnwick::shell

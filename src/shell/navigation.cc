/*
 * Settles each policy decision WebKit raises for a view and refuses to create further web views.
 * The decide-policy handler returns TRUE, which tells WebKit the decision has been made, so every
 * path through decide must call use or ignore.
 */
#include "shell/navigation.h"

#include <string_view>

#include "shell/page_files.h"

namespace tovrix {

namespace {

void decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view address = uri != nullptr ? uri : "";
  // A new-window request fails this test even for a page address. It is then ignored below, and as
  // its address is not https, no browser opens either.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isPageAddress(address)) {
    webkit_policy_decision_use(decision);
    return;
  }
  webkit_policy_decision_ignore(decision);
  // Asking for a user gesture keeps a script or redirect from opening the browser by itself. A
  // failed launch is silent: the error is just freed.
  if (address.starts_with("https://") && webkit_navigation_action_is_user_gesture(action)) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) g_clear_error(&error);
  }
}

}  // namespace

void keepOnPageOrigin(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) -> gboolean {
                     decide(decision, type);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "create", G_CALLBACK(+[]() -> GtkWidget* { return nullptr; }), nullptr);
}

}  // namespace tovrix

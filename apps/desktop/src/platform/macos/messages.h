/*
 * Turns two macro tables into typed compile-time constants: messages to send in namespace msg,
 * methods to implement in namespace method. The signature in a row becomes the template argument
 * of objc::Message or objc::Method, so Runtime::send and Runtime::call take their result type and
 * argument conversions from the constant, and objc::implement accepts only a function of the
 * matching type. Nothing here touches the runtime; names stay plain strings until a message is
 * sent or a class is made. The compiler cannot tell whether a selector and its signature belong
 * together, so a wrong row still compiles and calls through the wrong C type.
 */
#pragma once
// Every Objective-C message the macOS shell and services send, and every method their own classes implement:
// the class (or category, or protocol) that declares it, the selector, and the C signature objc_msgSend is
// called through (return type, then the parameters after the receiver and the selector). One table, so that
// scripts/check-messages can hold each entry against GNUstep's declarations of the same class, and the test
// runtime can answer each message with a function of exactly its type. Parameter types: Id (object), Sel,
// Block, Bool (BOOL), long (NSInteger), unsigned long (NSUInteger and the AppKit option and enum types),
// short, double (CGFloat, NSTimeInterval), Point/Size/Rect (NSPoint/NSSize/NSRect), and plain C pointers.
#include "platform/macos/objc.h"

// clang-format off
#define ORVANTA_OBJC_MESSAGES(X) \
  /* Foundation */ \
  X(pool_new, "NSAutoreleasePool", "+new", Id) \
  X(pool_drain, "NSAutoreleasePool", "-drain", void) \
  X(object_alloc, "NSObject", "+alloc", Id) \
  X(object_init, "NSObject", "-init", Id) \
  X(object_retain, "NSObject", "-retain", Id) \
  X(object_release, "NSObject", "-release", void) \
  X(object_debug_description, "NSObject", "-debugDescription", Id) \
  X(object_add_observer, "NSObject", "-addObserver:forKeyPath:options:context:", void, Id, Id, unsigned long, void*) \
  X(object_remove_observer, "NSObject", "-removeObserver:forKeyPath:", void, Id, Id) \
  X(string_with_utf8, "NSString", "+stringWithUTF8String:", Id, const char*) \
  X(string_utf8, "NSString", "-UTF8String", const char*) \
  X(string_equals, "NSString", "-isEqualToString:", Bool, Id) \
  X(array_with_objects, "NSArray", "+arrayWithObjects:count:", Id, const Id*, unsigned long) \
  X(url_with_string, "NSURL", "+URLWithString:", Id, Id) \
  X(url_absolute_string, "NSURL", "-absoluteString", Id) \
  X(request_with_url, "NSURLRequest", "+requestWithURL:", Id, Id) \
  X(request_url, "NSURLRequest", "-URL", Id) \
  X(bundle_main, "NSBundle", "+mainBundle", Id) \
  X(bundle_identifier, "NSBundle", "-bundleIdentifier", Id) \
  /* AppKit: the application */ \
  X(app_shared, "NSApplication", "+sharedApplication", Id) \
  X(app_set_activation_policy, "NSApplication", "-setActivationPolicy:", Bool, long) \
  X(app_set_delegate, "NSApplication", "-setDelegate:", void, Id) \
  X(app_set_main_menu, "NSApplication", "-setMainMenu:", void, Id) \
  X(app_run, "NSApplication", "-run", void) \
  X(app_stop, "NSApplication", "-stop:", void, Id) \
  X(app_post_event, "NSApplication", "-postEvent:atStart:", void, Id, Bool) \
  X(app_activate, "NSApplication", "-activateIgnoringOtherApps:", void, Bool) \
  X(event_other, "NSEvent", "+otherEventWithType:location:modifierFlags:timestamp:windowNumber:context:subtype:data1:data2:", Id, unsigned long, Point, unsigned long, double, long, Id, short, long, long) \
  X(appearance_best_match, "NSAppearance", "-bestMatchFromAppearancesWithNames:", Id, Id) \
  /* AppKit: the status item and its menu */ \
  X(status_bar_system, "NSStatusBar", "+systemStatusBar", Id) \
  X(status_bar_item, "NSStatusBar", "-statusItemWithLength:", Id, double) \
  X(status_bar_remove, "NSStatusBar", "-removeStatusItem:", void, Id) \
  X(status_item_button, "NSStatusItem", "-button", Id) \
  X(status_item_set_menu, "NSStatusItem", "-setMenu:", void, Id) \
  X(button_set_image, "NSButton", "-setImage:", void, Id) \
  X(button_set_title, "NSButton", "-setTitle:", void, Id) \
  X(button_set_image_position, "NSButton", "-setImagePosition:", void, unsigned long) \
  X(control_set_font, "NSControl", "-setFont:", void, Id) \
  X(view_set_tool_tip, "NSView", "-setToolTip:", void, Id) \
  X(view_effective_appearance, "NSView", "-effectiveAppearance", Id) \
  X(font_menu_bar, "NSFont", "+menuBarFontOfSize:", Id, double) \
  X(font_point_size, "NSFont", "-pointSize", double) \
  X(font_monospaced_digits, "NSFont", "+monospacedDigitSystemFontOfSize:weight:", Id, double, double) \
  X(image_init_with_size, "NSImage", "-initWithSize:", Id, Size) \
  X(image_add_representation, "NSImage", "-addRepresentation:", void, Id) \
  X(image_set_template, "NSImage", "-setTemplate:", void, Bool) \
  X(bitmap_init, "NSBitmapImageRep", "-initWithBitmapDataPlanes:pixelsWide:pixelsHigh:bitsPerSample:samplesPerPixel:hasAlpha:isPlanar:colorSpaceName:bitmapFormat:bytesPerRow:bitsPerPixel:", Id, unsigned char**, long, long, long, long, Bool, Bool, Id, unsigned long, long, long) \
  X(bitmap_data, "NSBitmapImageRep", "-bitmapData", unsigned char*) \
  X(image_rep_set_size, "NSImageRep", "-setSize:", void, Size) \
  X(menu_init, "NSMenu", "-initWithTitle:", Id, Id) \
  X(menu_add_item, "NSMenu", "-addItem:", void, Id) \
  X(menu_set_autoenables, "NSMenu", "-setAutoenablesItems:", void, Bool) \
  X(menu_item_separator, "NSMenuItem", "+separatorItem", Id) \
  X(menu_item_init, "NSMenuItem", "-initWithTitle:action:keyEquivalent:", Id, Id, Sel, Id) \
  X(menu_item_set_target, "NSMenuItem", "-setTarget:", void, Id) \
  X(menu_item_set_tag, "NSMenuItem", "-setTag:", void, long) \
  X(menu_item_tag, "NSMenuItem", "-tag", long) \
  X(menu_item_set_enabled, "NSMenuItem", "-setEnabled:", void, Bool) \
  X(menu_item_set_title, "NSMenuItem", "-setTitle:", void, Id) \
  X(menu_item_set_submenu, "NSMenuItem", "-setSubmenu:", void, Id) \
  /* AppKit: the settings window */ \
  X(window_init, "NSWindow", "-initWithContentRect:styleMask:backing:defer:", Id, Rect, unsigned long, unsigned long, Bool) \
  X(window_set_title, "NSWindow", "-setTitle:", void, Id) \
  X(window_set_content_min_size, "NSWindow", "-setContentMinSize:", void, Size) \
  X(window_set_released_when_closed, "NSWindow", "-setReleasedWhenClosed:", void, Bool) \
  X(window_set_collection_behavior, "NSWindow", "-setCollectionBehavior:", void, unsigned long) \
  X(window_set_delegate, "NSWindow", "-setDelegate:", void, Id) \
  X(window_set_content_view, "NSWindow", "-setContentView:", void, Id) \
  X(window_center, "NSWindow", "-center", void) \
  X(window_make_key_and_order_front, "NSWindow", "-makeKeyAndOrderFront:", void, Id) \
  X(window_order_out, "NSWindow", "-orderOut:", void, Id) \
  X(window_is_visible, "NSWindow", "-isVisible", Bool) \
  X(window_is_miniaturized, "NSWindow", "-isMiniaturized", Bool) \
  X(window_deminiaturize, "NSWindow", "-deminiaturize:", void, Id) \
  X(workspace_shared, "NSWorkspace", "+sharedWorkspace", Id) \
  X(workspace_open_url, "NSWorkspace", "-openURL:", Bool, Id) \
  /* WebKit */ \
  X(web_config_set_data_store, "WKWebViewConfiguration", "-setWebsiteDataStore:", void, Id) \
  X(web_data_store_non_persistent, "WKWebsiteDataStore", "+nonPersistentDataStore", Id) \
  X(web_view_init, "WKWebView", "-initWithFrame:configuration:", Id, Rect, Id) \
  X(web_view_set_navigation_delegate, "WKWebView", "-setNavigationDelegate:", void, Id) \
  X(web_view_load_request, "WKWebView", "-loadRequest:", Id, Id) \
  X(web_view_load_html, "WKWebView", "-loadHTMLString:baseURL:", Id, Id, Id) \
  X(navigation_action_request, "WKNavigationAction", "-request", Id) \
  X(navigation_action_type, "WKNavigationAction", "-navigationType", long) \
  X(navigation_action_target_frame, "WKNavigationAction", "-targetFrame", Id) \
  X(navigation_response_can_show, "WKNavigationResponse", "-canShowMIMEType", Bool) \
  /* UserNotifications */ \
  X(center_current, "UNUserNotificationCenter", "+currentNotificationCenter", Id) \
  X(center_set_delegate, "UNUserNotificationCenter", "-setDelegate:", void, Id) \
  X(center_request_authorization, "UNUserNotificationCenter", "-requestAuthorizationWithOptions:completionHandler:", void, unsigned long, Block) \
  X(center_get_settings, "UNUserNotificationCenter", "-getNotificationSettingsWithCompletionHandler:", void, Block) \
  X(center_add_request, "UNUserNotificationCenter", "-addNotificationRequest:withCompletionHandler:", void, Id, Block) \
  X(settings_authorization_status, "UNNotificationSettings", "-authorizationStatus", long) \
  X(content_set_title, "UNMutableNotificationContent", "-setTitle:", void, Id) \
  X(content_set_body, "UNMutableNotificationContent", "-setBody:", void, Id) \
  X(request_with_identifier, "UNNotificationRequest", "+requestWithIdentifier:content:trigger:", Id, Id, Id, Id) \
  /* ServiceManagement */ \
  X(service_daemon, "SMAppService", "+daemonServiceWithPlistName:", Id, Id) \
  X(service_register, "SMAppService", "-registerAndReturnError:", Bool, Id*) \
  X(service_unregister, "SMAppService", "-unregisterAndReturnError:", Bool, Id*) \
  X(service_status, "SMAppService", "-status", long)

// Signatures here are also turned into the runtime's type encoding by objc::type_encoding, which
// puts "@:" for the receiver and the selector after the result. will_present (void, Id, Id, Block)
// gives "v@:@@@?", and app_should_terminate (unsigned long, Id) gives "Q@:@". Only types that
// type_code knows can appear in a row that is implemented: Point, short or Id*, which the message
// table may use, would stop the build there. Notes inside either table need the block comment
// form, because a line comment ending in a backslash would swallow the rows after it.
#define ORVANTA_OBJC_METHODS(X) \
  X(menu_item_clicked, "OrvantaShell", "-orvantaMenuItemClicked:", void, Id) \
  X(app_should_handle_reopen, "NSApplicationDelegate", "-applicationShouldHandleReopen:hasVisibleWindows:", Bool, Id, Bool) \
  X(app_did_finish_launching, "NSApplicationDelegate", "-applicationDidFinishLaunching:", void, Id) \
  X(app_should_terminate, "NSApplicationDelegate", "-applicationShouldTerminate:", unsigned long, Id) \
  X(observe_value, "NSKeyValueObserving", "-observeValueForKeyPath:ofObject:change:context:", void, Id, Id, Id, void*) \
  X(window_should_close, "NSWindowDelegate", "-windowShouldClose:", Bool, Id) \
  X(decide_navigation_action, "WKNavigationDelegate", "-webView:decidePolicyForNavigationAction:decisionHandler:", void, Id, Id, Block) \
  X(decide_navigation_response, "WKNavigationDelegate", "-webView:decidePolicyForNavigationResponse:decisionHandler:", void, Id, Id, Block) \
  X(web_content_terminated, "WKNavigationDelegate", "-webViewWebContentProcessDidTerminate:", void, Id) \
  X(will_present, "UNUserNotificationCenterDelegate", "-userNotificationCenter:willPresentNotification:withCompletionHandler:", void, Id, Id, Block)
// clang-format on

namespace orvanta::platform::macos::msg {
using objc::Block;
using objc::Bool;
using objc::Id;
using objc::Point;
using objc::Rect;
using objc::Sel;
using objc::Size;
// Makes one constant from one row: string_with_utf8 becomes a Message<Id(const char*)> holding
// "NSString" and "+stringWithUTF8String:". A row that ends at its result type leaves the variadic
// part empty, so pool_new becomes Message<Id()>. Runtime::call looks up the class named in the row
// and sends to it, while Runtime::send ignores that name and uses the receiver it is given. That
// is why object_alloc has to go through send with the wanted class: through call it would allocate
// a plain NSObject.
#define ORVANTA_DECLARE_MESSAGE(name, cls, selector, R, ...) \
  inline constexpr objc::Message<R(__VA_ARGS__)> name{cls, selector};
// The rows name their types without a namespace, so the names resolve where the table is expanded
// and the using declarations above must come first. The result type also picks the entry point on
// x86_64: the results listed now are pointers, integers, doubles or void, which all go through
// objc_msgSend, whereas a row returning Rect (four doubles, 32 bytes) would pass the 16-byte limit
// in entry_for and go through objc_msgSend_stret. A Size result, at exactly 16 bytes, would stay
// with objc_msgSend.
ORVANTA_OBJC_MESSAGES(ORVANTA_DECLARE_MESSAGE)
#undef ORVANTA_DECLARE_MESSAGE
}  // namespace orvanta::platform::macos::msg

namespace orvanta::platform::macos::method {
using objc::Block;
using objc::Bool;
using objc::Id;
// Makes a constant that objc::implement pairs with a C++ function. The function takes the receiver
// and the selector before the parameters listed in the row, so will_present needs void(Id, Sel,
// Id, Id, Block). The constructor runs at compile time and rejects a selector that does not start
// with "-". The declared_in name is not used in building the class: make_class adds methods to a
// subclass of NSObject and does not make it adopt the protocol named there.
#define ORVANTA_DECLARE_METHOD(name, declared_in, selector, R, ...) \
  inline constexpr objc::Method<R(__VA_ARGS__)> name{declared_in, selector};
// This namespace brings in only Block, Bool and Id, which with the built-in types cover the
// present rows; a row using Sel or a geometry type needs its own using declaration above. Keeping
// methods apart from messages lets both tables use the same name without a clash. The constants
// are inline, so the header can be included in several source files, and constexpr, so they are
// ready before any dynamic initialization runs.
ORVANTA_OBJC_METHODS(ORVANTA_DECLARE_METHOD)
#undef ORVANTA_DECLARE_METHOD
}  // namespace orvanta::platform::macos::method

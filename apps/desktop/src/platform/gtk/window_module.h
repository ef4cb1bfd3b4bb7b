#pragma once
// The settings window module's one entry point, shared by the agent and the module. The window needs GTK 3
// and WebKitGTK, which cost an agent several megabytes of private memory from the moment they are mapped; so
// they live in a module of their own (orvanta-settings-window.so) that the agent opens the first time the
// window is shown. A plain C table keeps the boundary free of C++ types and exceptions. Every function runs
// on the agent's main thread, which runs the default GLib main context. A function that can fail returns
// NULL, or the reason as text that the caller frees with g_free.
#include <glib.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Raised whenever the table below changes: an agent and a module from different builds refuse each other.
#define ORVANTA_WINDOW_MODULE_ABI 2u
#define ORVANTA_WINDOW_MODULE_FILE "orvanta-settings-window.so"
#define ORVANTA_WINDOW_MODULE_ENTRY "orvanta_settings_window_module"

typedef struct OrvantaSettingsWindow OrvantaSettingsWindow;

// What the window asks of the agent.
typedef struct OrvantaWindowHost {
  void* data;
  // The user closed the window: TRUE when the agent took care of it (it hides the window itself).
  gboolean (*close_requested)(void* data);
  // One line for the agent's log.
  void (*log)(void* data, const char* line);
} OrvantaWindowHost;

typedef struct OrvantaWindowModule {
  uint32_t abi;  // ORVANTA_WINDOW_MODULE_ABI of the module's build
  // Opens the display with GTK; once, before anything below.
  char* (*open_display)(void);
  // Light or dark for the window and its page (GTK's prefer-dark setting, which WebKit hands to the page).
  void (*set_dark)(gboolean dark);
  // The window, not yet made: it is made when first shown. The host must outlive it.
  OrvantaSettingsWindow* (*window_new)(const OrvantaWindowHost* host);
  void (*window_free)(OrvantaSettingsWindow* window);
  // Where the page comes from: the command bridge's port and token, or port 0 and the notice to show instead.
  void (*set_page)(OrvantaSettingsWindow* window, uint16_t port, const char* token,
                   const char* unavailable_html);
  char* (*show)(OrvantaSettingsWindow* window);
  char* (*hide)(OrvantaSettingsWindow* window);
  char* (*unminimize)(OrvantaSettingsWindow* window);
  char* (*focus)(OrvantaSettingsWindow* window);
  // Lets go of a hidden window and its web view, and so of WebKit's processes; the next show makes them anew.
  // Nothing happens to a window that is shown.
  void (*release)(OrvantaSettingsWindow* window);
} OrvantaWindowModule;

typedef const OrvantaWindowModule* (*OrvantaWindowModuleEntry)(void);

#ifdef __cplusplus
}
#endif

#pragma once
/// termpaint, loaded with dlopen when the full-screen app opens: linked, it
/// would be mapped and its symbols resolved at every start of every command.
/// <termpaint.h> gives the types, the constants and each function's signature.
#include <termpaint.h>
#include <termpaintx_ttyrescue.h>

#include <string>

namespace zarn::tui {

// The termpaint functions the terminal calls, each under its own name.
#define ZARN_TERMPAINT_FUNCTIONS(X)                     \
  X(termpaint_attr_free)                                \
  X(termpaint_attr_new)                                 \
  X(termpaint_attr_reset_style)                         \
  X(termpaint_attr_set_bg)                              \
  X(termpaint_attr_set_fg)                              \
  X(termpaint_attr_set_style)                           \
  X(termpaint_input_arrow_down)                         \
  X(termpaint_input_arrow_left)                         \
  X(termpaint_input_arrow_right)                        \
  X(termpaint_input_arrow_up)                           \
  X(termpaint_input_backspace)                          \
  X(termpaint_input_delete)                             \
  X(termpaint_input_end)                                \
  X(termpaint_input_enter)                              \
  X(termpaint_input_escape)                             \
  X(termpaint_input_f1)                                 \
  X(termpaint_input_f10)                                \
  X(termpaint_input_f11)                                \
  X(termpaint_input_f12)                                \
  X(termpaint_input_f2)                                 \
  X(termpaint_input_f3)                                 \
  X(termpaint_input_f4)                                 \
  X(termpaint_input_f5)                                 \
  X(termpaint_input_f6)                                 \
  X(termpaint_input_f7)                                 \
  X(termpaint_input_f8)                                 \
  X(termpaint_input_f9)                                 \
  X(termpaint_input_home)                               \
  X(termpaint_input_insert)                             \
  X(termpaint_input_numpad_enter)                       \
  X(termpaint_input_page_down)                          \
  X(termpaint_input_page_up)                            \
  X(termpaint_input_space)                              \
  X(termpaint_input_tab)                                \
  X(termpaint_integration_deinit)                       \
  X(termpaint_integration_init)                         \
  X(termpaint_integration_set_awaiting_response)        \
  X(termpaint_integration_set_is_bad)                   \
  X(termpaint_integration_set_request_callback)         \
  X(termpaint_integration_set_restore_sequence_updated) \
  X(termpaint_surface_height)                           \
  X(termpaint_surface_resize)                           \
  X(termpaint_surface_width)                            \
  X(termpaint_surface_write_with_len_attr)              \
  X(termpaint_terminal_add_input_data)                  \
  X(termpaint_terminal_auto_detect)                     \
  X(termpaint_terminal_auto_detect_state)               \
  X(termpaint_terminal_bell)                            \
  X(termpaint_terminal_callback)                        \
  X(termpaint_terminal_flush)                           \
  X(termpaint_terminal_free_with_restore)               \
  X(termpaint_terminal_get_surface)                     \
  X(termpaint_terminal_handle_paste)                    \
  X(termpaint_terminal_new)                             \
  X(termpaint_terminal_pause)                           \
  X(termpaint_terminal_request_tagged_paste)            \
  X(termpaint_terminal_restore_sequence)                \
  X(termpaint_terminal_set_cursor_position)             \
  X(termpaint_terminal_set_cursor_visible)              \
  X(termpaint_terminal_set_event_cb)                    \
  X(termpaint_terminal_set_mouse_mode)                  \
  X(termpaint_terminal_setup_fullscreen)                \
  X(termpaint_terminal_should_use_truecolor)            \
  X(termpaint_terminal_unpause)                         \
  X(termpaintx_ttyrescue_set_restore_termios)           \
  X(termpaintx_ttyrescue_start_or_nullptr)              \
  X(termpaintx_ttyrescue_stop)                          \
  X(termpaintx_ttyrescue_update)

/// The resolved functions, typed from the library's header.
struct TermpaintApi {
// NOLINTNEXTLINE(bugprone-macro-parentheses): a declarator, not an expression
#define ZARN_TERMPAINT_SLOT(name) decltype(&::name) name;
  ZARN_TERMPAINT_FUNCTIONS(ZARN_TERMPAINT_SLOT)
#undef ZARN_TERMPAINT_SLOT
};

/// The loaded library, or nullptr when it cannot be loaded (termpaint_api_error
/// says why). Loads once; safe from any thread.
const TermpaintApi* termpaint_api();

/// Why termpaint_api() gave nullptr ("" when it did not).
const std::string& termpaint_api_error();

}  // namespace zarn::tui

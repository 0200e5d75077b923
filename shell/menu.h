// The on-screen menu and its help page: a list of entries bound to the
// application's variables, drawn over the camera's picture in bitmap text,
// moved through with the arrow keys or the mouse wheel, changed with the
// left and right arrows or an entry's shortcut key; and a full-screen page
// of help text read from "./readme.txt" (or "./win.txt"). The overlay mode
// (0 off, 1 menu, 2 help) cycles with F1.
//
// What it owns: one menu per process: its entries (engine allocator), four
// charsets (normal, unavailable, highlighted, separator), the help lines and
// the key auto-repeat state.
//
// Call order: MenuOpen after the charset batch is open (engine bring-up),
// then the Add calls; every key and mouse event goes to MenuKeyHandler and
// MenuMouseHandler before the application acts on it; MenuRender once per
// frame between the camera's begin and end update; MenuClose at tear-down,
// before the engine stops.
//
// Promises about bad input: adding an entry with a null name or variable,
// an empty range or a names table with a null among its values adds nothing
// and answers 0. A variable outside its entry's range is shown as a number.
// Help files of any length and content are read in lines of at most 77
// bytes, at most 1504 of them; control and non-ASCII bytes show as spaces.
//
// Left to callers: variables and names tables outlive the menu; callbacks
// may not add or remove entries.
#pragma once

#include "engine/core/engine.h"
#include "shell/charset.h"
#include "shell/shell.h"

// Entry kinds.
enum : TvInt32 {
    MENU_TOGGLE = 0,  // on or off
    MENU_TRIGGER = 1, // 1 while its shortcut (or the arrow) is held, 0 after
    MENU_INTEGER = 2, // minimum to maximum by step, wrapping, optional names
    MENU_REAL = 3,    // a float, clamped, also dragged with the left button
    MENU_ACTION = 4,  // calls its callback when changed
};

// Overlay modes.
enum : TvInt32 { MENU_OFF = 0, MENU_LIST = 1, MENU_HELP = 2 };

// query 1: is the entry available (0 = no); query 0: its value changed.
typedef TvInt32 (*MenuCallback)(TvInt32 query);

// Colours may be null (the defaults: foreground (0, 255, 255, 255),
// background (0, 0, 50, 0)). makeNormal 0 leaves the normal charset out;
// MenuRender then needs one from the caller.
TvBool MenuOpen(TvBool makeNormal, const TvRGBA* foreground, const TvRGBA* background);
void MenuClose(void);

// A name ending in "_X" takes key X as its shortcut, one ending in "F1" to
// "F9" that function key; the suffix is not shown. An empty name makes a
// separator line.
TvBool MenuAddToggle(const char* name, TvInt32* variable, MenuCallback callback);
// names: null, or the text for each value, indexed by value - minimum.
TvBool MenuAddInteger(const char* name, TvInt32* variable, MenuCallback callback, TvInt32 minimum,
                      TvInt32 maximum, TvInt32 step, const char* const* names);
TvBool MenuAddTrigger(const char* name, TvInt32* variable, MenuCallback callback);
TvBool MenuAddReal(const char* name, float* variable, MenuCallback callback, float minimum,
                   float maximum, float step);
TvBool MenuAddAction(const char* name, MenuCallback callback);

TvBool MenuSetMode(TvInt32 mode);
TvInt32 MenuGetMode(void);

ShellResult MenuKeyHandler(ShellEvent event, KeyRecord* record);
ShellResult MenuMouseHandler(ShellEvent event, void* record);

// charset: null for the menu's normal charset.
TvBool MenuRender(TvCamera* camera, TvCharset* charset);

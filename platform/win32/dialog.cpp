// Modal dialogs made from templates: a window of their own with static
// text, drop-down lists and push buttons, drawn with Dear ImGui through an
// SDL renderer, answering the dialog procedure's control messages from the
// control records.
#include "platform/win32/window_internal.h"

#include <SDL.h>
#include <imgui.h>
#include <backends/imgui_impl_sdl.h>

#include <cstring>
#include <map>
#include <string>

namespace {

using namespace tvwin32;
using namespace tvwin32::detail;

// Maps a dialog resource id to its template. The map keeps the caller's pointer, not a copy, so a
// registered template has to stay alive for as long as dialogs may be opened from it.
std::map<int, const DialogTemplate*> g_templates;
// The window handle last passed to SetFocus. DialogBoxParamA saves and restores it around each
// modal run, and Frame turns it into ImGui keyboard focus.
HWND g_focus = nullptr;

// Dialog units to pixels for the built-in 13-pixel font: a dialog-unit
// base of 8 by 16 pixels keeps the template's proportions.
constexpr float kPixelsPerDluX = 2.0f;
constexpr float kPixelsPerDluY = 2.0f;

// Runs one modal dialog: it owns the SDL window, renderer, font texture and ImGui context, and
// turns clicks, keys and list choices into WM_COMMAND messages for the dialog procedure. It lives
// in a scope inside DialogBoxParamA and is registered with SetActiveDialog for that time; events
// reach it through the overrides.
class ModalDialog final : public DialogSink {
  public:
    // Only borrows the dialog handle; DialogBoxParamA creates and deletes it.
    ModalDialog(HWND dialog) : dialog_(dialog) {}
    // Close also runs here, so a failed Open still frees whatever it had already created.
    ~ModalDialog() override { Close(); }

    bool Open(const DialogTemplate& t) {
        // Template size in dialog units times the scale gives pixels: a template of 200 by 100
        // units opens a 400 by 200 window.
        int width = int(t.cx * kPixelsPerDluX), height = int(t.cy * kPixelsPerDluY);
        CatchQuitSignals();
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            DebugPrint("win32: dialog: video unavailable: %s\n", SDL_GetError());
            return false;
        }
        videoUp_ = true;
        window_ = SDL_CreateWindow(t.title ? t.title : "", SDL_WINDOWPOS_CENTERED,
                                   SDL_WINDOWPOS_CENTERED, width, height, SDL_WINDOW_SHOWN);
        if (!window_) {
            DebugPrint("win32: dialog: %s\n", SDL_GetError());
            return false;
        }
        // The dialog's handle records the SDL window, its id and its client size, so window
        // lookups and size queries see the dialog like any other window.
        dialog_->sdl = window_;
        dialog_->sdlId = SDL_GetWindowID(window_);
        dialog_->clientWidth = width;
        dialog_->clientHeight = height;
        renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
        if (!renderer_) {
            DebugPrint("win32: dialog: %s\n", SDL_GetError());
            return false;
        }
        context_ = ImGui::CreateContext();
        ImGui::SetCurrentContext(context_);
        ImGuiIO& io = ImGui::GetIO();
        // Null names stop ImGui from reading or writing settings and log files.
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        ImGui::StyleColorsClassic();
        ImGui::GetStyle().WindowRounding = 0.0f;
        ImGui_ImplSDL2_InitForSDLRenderer(window_);
        backendUp_ = true;
        unsigned char* pixels = nullptr;
        int fw = 0, fh = 0;
        // ImGui's font atlas is uploaded once as a static RGBA texture, with 4 bytes per pixel
        // giving the row pitch. SetTexID puts the texture into every draw command, and Draw casts
        // it back to an SDL_Texture.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &fw, &fh);
        font_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, fw,
                                  fh);
        // On failure the members already created are left for Close to free.
        if (!font_) return false;
        SDL_UpdateTexture(font_, nullptr, pixels, fw * 4);
        SDL_SetTextureBlendMode(font_, SDL_BLENDMODE_BLEND);
        io.Fonts->SetTexID(font_);
        return true;
    }

    // Can be called more than once: each resource is nulled and each flag cleared as it is
    // released. The backend shuts down with its own context current and before that context is
    // destroyed, and the font texture goes before the renderer that owns it.
    void Close() {
        if (backendUp_) {
            ImGui::SetCurrentContext(context_);
            ImGui_ImplSDL2_Shutdown();
            backendUp_ = false;
        }
        if (context_) ImGui::DestroyContext(context_);
        context_ = nullptr;
        if (font_) SDL_DestroyTexture(font_);
        font_ = nullptr;
        if (renderer_) SDL_DestroyRenderer(renderer_);
        renderer_ = nullptr;
        if (window_) SDL_DestroyWindow(window_);
        window_ = nullptr;
        // The handle stops pointing at the destroyed window; sdlId keeps its last value.
        dialog_->sdl = nullptr;
        // SDL's video stays up for the windows (see window.cpp).
        videoUp_ = false;
    }

    unsigned SdlWindowId() const override { return dialog_->sdlId; }

    // A close box and Escape both send IDCANCEL. Enter clicks the focused button, or else the
    // default one. While a combo popup is open, keys go to ImGui instead, so Escape and Enter act
    // on the popup rather than on the dialog.
    void OnSdlEvent(const SDL_Event& e) override {
        ImGui::SetCurrentContext(context_);
        // Popup state comes from the last drawn frame.
        bool popupOpen =
            ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
        if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE) {
            // The close box means Cancel, which this dialog's procedure ignores.
            if (Recording()) RecordLine("dialog close");
            // Sent with a null control, whether or not the template has a Cancel button.
            Command(IDCANCEL, BN_CLICKED, nullptr);
            return;
        }
        if (e.type == SDL_KEYDOWN && !popupOpen) {
            SDL_Scancode sc = e.key.keysym.scancode;
            if (sc == SDL_SCANCODE_ESCAPE) {
                if (Recording()) RecordLine("dialog key Escape");
                Command(IDCANCEL, BN_CLICKED, nullptr);
                return;
            }
            if (sc == SDL_SCANCODE_RETURN || sc == SDL_SCANCODE_KP_ENTER) {
                // Enter presses the focused button, or else the default one.
                if (Recording()) RecordLine("dialog key %s", SDL_GetScancodeName(sc));
                // focusedButton_ holds the button that had focus in the last frame; 0 means none.
                int id = focusedButton_ ? focusedButton_ : DefaultButton();
                if (id) Click(id);
                return;
            }
        }
        // Key-ups, mouse input and text go to the ImGui SDL backend.
        ImGui_ImplSDL2_ProcessEvent(&e);
    }

    // Replays scripted input. in.x is a control id and in.y is an item index. A selection is only
    // carried out on a drop-down list with an index in range; anything else just prints a debug
    // line.
    void OnInjected(const InputEvent& in) override {
        switch (in.kind) {
        case InputKind::DialogSelect: {
            HWND control = GetDlgItem(dialog_, in.x);
            if (control && control->controlKind == ControlKind::DropDownList && in.y >= 0 &&
                in.y < int(control->items.size())) {
                if (Recording()) RecordLine("dialog select %d %d", in.x, in.y);
                Choose(control, in.y);
            } else
                DebugPrint("win32: dialog: no item %d in list %d\n", in.y, in.x);
            break;
        }
        case InputKind::DialogButton:
            if (Recording()) RecordLine("dialog button %d", in.x);
            Click(in.x);
            break;
        // Builds a key press and release from a scancode name and feeds both through OnSdlEvent,
        // so it takes the real key's path, recording included. An unknown name gives
        // SDL_SCANCODE_UNKNOWN, which does nothing here.
        case InputKind::DialogKey: {
            SDL_Event e{};
            e.type = SDL_KEYDOWN;
            e.key.windowID = dialog_->sdlId;
            e.key.state = SDL_PRESSED;
            e.key.keysym.scancode = SDL_GetScancodeFromName(in.text ? in.text : "");
            OnSdlEvent(e);
            e.type = SDL_KEYUP;
            e.key.state = SDL_RELEASED;
            OnSdlEvent(e);
            break;
        }
        // Goes through OnSdlEvent as well, so a replayed close records "dialog close" just as a
        // real one does.
        case InputKind::DialogClose: {
            SDL_Event e{};
            e.type = SDL_WINDOWEVENT;
            e.window.windowID = dialog_->sdlId;
            e.window.event = SDL_WINDOWEVENT_CLOSE;
            OnSdlEvent(e);
            break;
        }
        default:
            break;
        }
    }

    // Draws one ImGui frame that fills the client area, placing each control at its dialog-unit
    // position times the scale. Clicks and choices made while drawing are sent to the dialog
    // procedure at once, during the frame.
    void Frame() {
        ImGui::SetCurrentContext(context_);
        ImGui_ImplSDL2_NewFrame();
        ImGui::NewFrame();
        ImGuiIO& io = ImGui::GetIO();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("##dialog", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
        // Cleared every frame and set again only by a button that reports focus, so Enter never
        // uses a button from an older frame.
        focusedButton_ = 0;
        for (HWND c : dialog_->controls) {
            ImGui::SetCursorPos(ImVec2(c->dluX * kPixelsPerDluX, c->dluY * kPixelsPerDluY));
            // Focus is applied once per change of g_focus. Requesting it on every frame would keep
            // pulling focus back and stop the user from tabbing away.
            if (g_focus == c && appliedFocus_ != c) {
                ImGui::SetKeyboardFocusHere();
                appliedFocus_ = c;
            }
            // Scopes ImGui ids by control id, so two lists both labelled "##list" do not collide.
            ImGui::PushID(c->controlId);
            switch (c->controlKind) {
            case ControlKind::Static:
                ImGui::TextUnformatted(c->text.c_str());
                break;
            case ControlKind::DropDownList: {
                ImGui::SetNextItemWidth(c->dluCx * kPixelsPerDluX);
                // A selection of -1 shows an empty preview.
                const char* preview = c->currentSelection >= 0
                                          ? c->items[size_t(c->currentSelection)].first.c_str()
                                          : "";
                if (ImGui::BeginCombo("##list", preview)) {
                    for (size_t i = 0; i < c->items.size(); ++i) {
                        bool selected = int(i) == c->currentSelection;
                        ImGui::PushID(int(i));
                        if (ImGui::Selectable(c->items[i].first.c_str(), selected)) {
                            if (Recording())
                                RecordLine("dialog select %d %d", c->controlId, int(i));
                            Choose(c, int(i));
                        }
                        if (selected) ImGui::SetItemDefaultFocus();
                        ImGui::PopID();
                        // A choice may refill this very list; stop drawing stale items.
                        if (i >= c->items.size()) break;
                    }
                    ImGui::EndCombo();
                }
                break;
            }
            case ControlKind::PushButton:
            case ControlKind::DefPushButton:
                if (ImGui::Button(c->text.c_str(),
                                  ImVec2(c->dluCx * kPixelsPerDluX, c->dluCy * kPixelsPerDluY))) {
                    if (Recording()) RecordLine("dialog button %d", c->controlId);
                    Click(c->controlId);
                }
                if (ImGui::IsItemFocused()) focusedButton_ = c->controlId;
                break;
            }
            ImGui::PopID();
            // A click may have made the procedure call EndDialog; the remaining controls are
            // skipped, and the loop in DialogBoxParamA exits after this frame is presented.
            if (dialog_->dialogEnded) break;
        }
        ImGui::End();
        ImGui::Render();
        SDL_SetRenderDrawColor(renderer_, 212, 208, 200, 255);
        SDL_RenderClear(renderer_);
        Draw(ImGui::GetDrawData());
        SDL_RenderPresent(renderer_);
    }

  private:
    // The low word of wParam is the id and the high word the notification code; lParam is the
    // control handle or null. With no procedure, nothing is sent.
    void Command(int id, int code, HWND control) {
        if (dialog_->dialogProc)
            dialog_->dialogProc(dialog_, WM_COMMAND, MAKEWPARAM(id, code), LPARAM(control));
    }
    // An id with no matching control is still sent, with a null lParam.
    void Click(int id) {
        HWND control = GetDlgItem(dialog_, id);
        Command(id, BN_CLICKED, control);
    }
    // Choosing the item that is already selected sends no CBN_SELCHANGE.
    void Choose(HWND list, int index) {
        if (list->currentSelection == index) return;
        list->currentSelection = index;
        Command(list->controlId, CBN_SELCHANGE, list);
    }
    // The first DefPushButton in template order wins. Otherwise IDOK is used if that control
    // exists, and otherwise 0, which makes Enter do nothing.
    int DefaultButton() const {
        for (HWND c : dialog_->controls)
            if (c->controlKind == ControlKind::DefPushButton) return c->controlId;
        return GetDlgItem(dialog_, IDOK) ? IDOK : 0;
    }

    // Replays ImGui's draw lists through SDL_RenderGeometryRaw. The interleaved ImDrawVert stride
    // supplies the position, colour and uv pointers. Each command's clip rectangle goes from
    // corners to size, so (10, 20, 110, 60) becomes x 10, y 20, w 100, h 40; empty clips are
    // skipped. Vertices start at VtxOffset and indices at IdxOffset. Reset callbacks are skipped
    // because there is no render state to reset.
    void Draw(ImDrawData* data) {
        for (int n = 0; n < data->CmdListsCount; ++n) {
            const ImDrawList* list = data->CmdLists[n];
            const ImDrawVert* vertices = list->VtxBuffer.Data;
            const ImDrawIdx* indices = list->IdxBuffer.Data;
            for (const ImDrawCmd& cmd : list->CmdBuffer) {
                if (cmd.UserCallback) {
                    if (cmd.UserCallback != ImDrawCallback_ResetRenderState)
                        cmd.UserCallback(list, &cmd);
                    continue;
                }
                SDL_Rect clip{int(cmd.ClipRect.x), int(cmd.ClipRect.y),
                              int(cmd.ClipRect.z - cmd.ClipRect.x),
                              int(cmd.ClipRect.w - cmd.ClipRect.y)};
                if (clip.w <= 0 || clip.h <= 0) continue;
                SDL_RenderSetClipRect(renderer_, &clip);
                const ImDrawVert* v = vertices + cmd.VtxOffset;
                SDL_RenderGeometryRaw(
                    renderer_, static_cast<SDL_Texture*>(cmd.GetTexID()), &v->pos.x,
                    sizeof(ImDrawVert), reinterpret_cast<const SDL_Color*>(&v->col),
                    sizeof(ImDrawVert), &v->uv.x, sizeof(ImDrawVert),
                    list->VtxBuffer.Size - int(cmd.VtxOffset), indices + cmd.IdxOffset,
                    int(cmd.ElemCount), sizeof(ImDrawIdx));
            }
        }
        // Clears the clip so later renderer calls are not cut off.
        SDL_RenderSetClipRect(renderer_, nullptr);
    }

    HWND dialog_;
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* font_ = nullptr;
    ImGuiContext* context_ = nullptr;
    // Tells Close whether the SDL backend needs shutting down.
    bool backendUp_ = false;
    bool videoUp_ = false;
    // The control that focus was last applied to; compared with g_focus on each frame.
    HWND appliedFocus_ = nullptr;
    int focusedButton_ = 0;
};

} // namespace

namespace tvwin32 {
// A null template removes the id; registering an id again replaces the old template.
void RegisterDialogTemplate(int resourceId, const DialogTemplate* dialogTemplate) {
    if (dialogTemplate)
        g_templates[resourceId] = dialogTemplate;
    else
        g_templates.erase(resourceId);
}
} // namespace tvwin32

// Only integer resource ids are accepted. The result is -1 for a string name, an unknown id or a
// failed Open, 0 when a quit request ends the dialog, and otherwise the value given to EndDialog.
// The dialog and its controls are made as window records and added with AddWindow, so IsLiveWindow
// accepts them while the dialog runs; they are removed and deleted before the function returns.
INT_PTR WINAPI DialogBoxParamA(HINSTANCE, LPCSTR templateName, HWND owner, DLGPROC dialogProc,
                               LPARAM initParam) {
    if (!IS_INTRESOURCE(templateName)) return -1;
    auto found = g_templates.find(int(uintptr_t(templateName)));
    if (found == g_templates.end()) {
        DebugPrint("win32: no dialog template %d\n", int(uintptr_t(templateName)));
        return -1;
    }
    const DialogTemplate& t = *found->second;
    HWND dialog = new HWND__;
    dialog->isDialog = true;
    dialog->dialogProc = dialogProc;
    dialog->parent = owner;
    dialog->text = t.title ? t.title : "";
    // Template order becomes the order of controls, which is also the drawing order and the order
    // DefaultButton and the first-control search follow.
    for (int i = 0; i < t.controlCount; ++i) {
        const DialogControl& dc = t.controls[i];
        HWND control = new HWND__;
        control->isControl = true;
        control->parent = dialog;
        control->controlId = dc.id;
        control->controlKind = dc.kind;
        control->text = dc.text ? dc.text : "";
        control->dluX = dc.x;
        control->dluY = dc.y;
        control->dluCx = dc.cx;
        control->dluCy = dc.cy;
        dialog->controls.push_back(control);
        AddWindow(control);
    }
    AddWindow(dialog);

    INT_PTR result = -1;
    {
        // The scope destroys the modal object, whose Close writes into the dialog record, before
        // that record is deleted below.
        ModalDialog modal(dialog);
        // The outer dialog and focus are saved so a nested dialog hands both back when it ends.
        DialogSink* previous = ActiveDialog();
        HWND previousFocus = g_focus;
        if (modal.Open(t)) {
            SetActiveDialog(&modal);
            // The first control that is not static text goes to WM_INITDIALOG as wParam. A nonzero
            // reply gives it focus, as the Windows convention has it.
            HWND first = nullptr;
            for (HWND c : dialog->controls)
                if (c->controlKind != ControlKind::Static) {
                    first = c;
                    break;
                }
            if (dialogProc && dialogProc(dialog, WM_INITDIALOG, WPARAM(first), initParam) && first)
                SetFocus(first);
            // The end flag is checked after input, after drawing and again here, since any of them
            // may run the procedure and end the dialog.
            while (!dialog->dialogEnded) {
                PumpInput();
                if (dialog->dialogEnded) break;
                if (QuitRequested()) {
                    // The program is asked to end: the dialog gives way with
                    // 0 and the request goes on to the owner's loop.
                    dialog->dialogEnded = true;
                    dialog->dialogResult = 0;
                    break;
                }
                modal.Frame();
                if (dialog->dialogEnded) break;
                DWORD next = 0;
                // With the test clock, time jumps to the next scheduled input instead of waiting.
                // Otherwise the loop waits up to 16 ms for an event, which is about 60 frames a
                // second.
                if (TestClockActive() && NextInputTime(&next, true)) {
                    JumpTestClockTo(next);
                } else {
                    SDL_WaitEventTimeout(nullptr, 16);
                }
            }
            result = dialog->dialogResult;
        }
        SetActiveDialog(previous);
        g_focus = previousFocus;
    }
    // Controls are removed and freed first, then the dialog itself.
    for (HWND c : dialog->controls) {
        RemoveWindow(c);
        delete c;
    }
    RemoveWindow(dialog);
    delete dialog;
    return result;
}

// Only sets flags; the modal loop sees them at its next check, after the procedure has returned. A
// dead or non-dialog handle gives FALSE.
BOOL WINAPI EndDialog(HWND dialog, INT_PTR result) {
    if (!IsLiveWindow(dialog) || !dialog->isDialog) return FALSE;
    dialog->dialogEnded = true;
    dialog->dialogResult = result;
    return TRUE;
}

// Linear search in template order; with duplicate ids the first match is returned.
HWND WINAPI GetDlgItem(HWND dialog, int id) {
    if (!IsLiveWindow(dialog) || !dialog->isDialog) return nullptr;
    for (HWND c : dialog->controls)
        if (c->controlId == id) return c;
    return nullptr;
}

// Null clears the focus. A handle that is no longer live is refused with null, and the focus stays
// as it was. Otherwise the previous focus is returned.
HWND WINAPI SetFocus(HWND hwnd) {
    HWND previous = g_focus;
    if (hwnd && !IsLiveWindow(hwnd)) return nullptr;
    g_focus = hwnd;
    return previous;
}

HWND WINAPI GetFocus(void) {
    return g_focus;
}

namespace {

// Each item is a pair of its text and its item data. currentSelection is an index into items, or
// -1 for none.
LRESULT ComboMessage(HWND c, UINT msg, WPARAM wParam, LPARAM lParam) {
    // WPARAM is unsigned, so an index passed as -1 becomes a huge value and fails this test.
    auto valid = [&](WPARAM i) { return i < c->items.size(); };
    switch (msg) {
    case CB_ADDSTRING: {
        const char* text = reinterpret_cast<const char*>(lParam);
        // Null text is stored as an empty string; the reply is the new item's index.
        c->items.emplace_back(text ? text : "", 0);
        return LRESULT(c->items.size() - 1);
    }
    case CB_DELETESTRING:
        if (!valid(wParam)) return CB_ERR;
        c->items.erase(c->items.begin() + ptrdiff_t(wParam));
        // Keeps the selection on the same item: with the third item selected (index 2), deleting
        // index 0 moves it to 1, and deleting index 2 itself clears it to -1.
        if (c->currentSelection == int(wParam))
            c->currentSelection = -1;
        else if (c->currentSelection > int(wParam))
            --c->currentSelection;
        return LRESULT(c->items.size());
    case CB_GETCOUNT:
        return LRESULT(c->items.size());
    case CB_GETCURSEL:
        return c->currentSelection >= 0 ? c->currentSelection : CB_ERR;
    // An out-of-range index, -1 included, clears the selection and returns CB_ERR. No
    // CBN_SELCHANGE is sent here; only Choose sends one.
    case CB_SETCURSEL:
        if (!valid(wParam)) {
            c->currentSelection = -1;
            return CB_ERR;
        }
        c->currentSelection = int(wParam);
        return LRESULT(wParam);
    case CB_GETLBTEXTLEN:
        return valid(wParam) ? LRESULT(c->items[wParam].first.size()) : CB_ERR;
    case CB_GETLBTEXT: {
        if (!valid(wParam) || !lParam) return CB_ERR;
        const std::string& text = c->items[wParam].first;
        // Copies the text and its terminator with no length check, so the caller's buffer must
        // hold CB_GETLBTEXTLEN + 1 bytes.
        std::memcpy(reinterpret_cast<char*>(lParam), text.c_str(), text.size() + 1);
        return LRESULT(text.size());
    }
    case CB_RESETCONTENT:
        c->items.clear();
        c->currentSelection = -1;
        return CB_OKAY;
    case CB_GETITEMDATA:
        return valid(wParam) ? c->items[wParam].second : CB_ERR;
    case CB_SETITEMDATA:
        if (!valid(wParam)) return CB_ERR;
        c->items[wParam].second = lParam;
        return TRUE;
    // Messages not handled here return 0.
    default:
        return 0;
    }
}

} // namespace

// Controls other than drop-down lists take no messages. Dialogs go to their dialog procedure and
// other windows to their window procedure. A handle that is not live gets 0.
LRESULT WINAPI SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (!IsLiveWindow(hwnd)) return 0;
    if (hwnd->isControl) {
        if (hwnd->controlKind == ControlKind::DropDownList)
            return ComboMessage(hwnd, msg, wParam, lParam);
        return 0;
    }
    if (hwnd->isDialog) return hwnd->dialogProc ? hwnd->dialogProc(hwnd, msg, wParam, lParam) : 0;
    return hwnd->wndProc ? hwnd->wndProc(hwnd, msg, wParam, lParam) : 0;
}

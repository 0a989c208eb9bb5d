// Plays the Windows loader's notifications for the filter module on Linux: the
// process attach when the shared object is loaded, the process detach when it
// is unloaded (or the process ends), and a thread detach when a thread that
// holds a value in one of the module's thread-local slots ends.
//
// Windows' C runtime runs all of a DLL's constructors before its DllMain. Here
// the attach is one of the module's constructors itself, and the others run
// before or after it as the linker laid their objects out: state that the
// notifications touch must be set when the module is mapped (constinit), never
// by a constructor.
#include "platform/windows/win_services.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) noexcept;

namespace {

// Any address inside the module serves as its instance handle.
const char moduleMarker = 0;

HINSTANCE moduleInstance() { return const_cast<char*>(&moduleMarker); }

void notifyThreadDetach() { DllMain(moduleInstance(), DLL_THREAD_DETACH, nullptr); }

// When a module refuses its attach, Windows' loader sends it the process detach
// at once and fails the load. A constructor cannot fail dlopen, so the module
// stays mapped, but it gets the same detach and is left as a refused module is
// on Windows before it is unmapped: no slot, no siblings.
struct ModuleAttachment {
    bool attached = false;
    ModuleAttachment() noexcept {
        SetThreadDetachNotifier(&notifyThreadDetach);
        attached = DllMain(moduleInstance(), DLL_PROCESS_ATTACH, nullptr) != FALSE;
        if (!attached) {
            SetThreadDetachNotifier(nullptr);
            DllMain(moduleInstance(), DLL_PROCESS_DETACH, nullptr);
        }
    }
    ~ModuleAttachment() {
        if (!attached) return;
        DllMain(moduleInstance(), DLL_PROCESS_DETACH, nullptr);
        SetThreadDetachNotifier(nullptr);
    }
};

ModuleAttachment attachment;

}  // namespace

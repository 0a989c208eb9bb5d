// The test host's view of the module's code linked into the test program: the
// default entries of identify, load and save, and an InfoFunction over them.
#include "host/testing/test_host.h"

namespace zreps::testing {

FilterEntries linkedEntries() {
    FilterEntries entries;
    entries.info = &::fltInfo;
    entries.load = &::fltLoad;
    entries.save = &::fltSave;
    return entries;
}

int32_t FLT_CALL identifyByName(const char* fileName, FileInfo* info) {
    return identifyNamedFile(fileName, info, &::fltInfo);
}

}  // namespace zreps::testing

// The libFuzzer entry of one target; FUZZ_TARGET_FN names its function.
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return FUZZ_TARGET_FN(data, size);
}

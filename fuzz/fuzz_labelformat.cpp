// Label format files, then the element functions on what was read: the serialised list is as
// long as its element count says.
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzCopy file(data, size);
    LabelInfo *format = GetLabelInfo(file.bytes, static_cast<int>(size));
    if (format == nullptr) return 0;
    FUZZ_CHECK(format->item_count >= 1 && format->item_count <= 128);
    LabelData content{};
    static const char *const kText = "4.99 EUR";
    for (auto &t : content.text1) t = kText;
    for (auto &t : content.text7) t = kText;
    content.number6[0] = 12345;
    LabelElementNode *list = GetLabelElement(*format, content);
    const int length = GetLabelElementLength(list);
    LabelElementData *serial = GetLabelElementData(list);
    if (list != nullptr) {
        FUZZ_CHECK(serial != nullptr);
        FUZZ_CHECK(serial->length == length);
        int expected = 0;
        for (const LabelElementNode *n = list; n != nullptr; n = n->next) expected += 8 + n->length;
        FUZZ_CHECK(expected == length);
        std::free(serial->data);
        std::free(serial);
    }
    FreeLabelElement(list);
    std::free(format);
    return 0;
}

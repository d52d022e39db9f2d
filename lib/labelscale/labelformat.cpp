// Label formats read from their files, label element lists and their serialised form for the board.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TorviPeripheral.h"
#include "internal.h"

static_assert(sizeof(LabelInfo) == 3083);
static_assert(offsetof(LabelInfo, format_no) == 4);
static_assert(offsetof(LabelInfo, item_count) == 9);
static_assert(offsetof(LabelInfo, items) == 11);

#if defined(__arm__)
static_assert(sizeof(LabelData) == 155 * 4);
static_assert(offsetof(LabelData, text2) == 9 * 4);
static_assert(offsetof(LabelData, number6) == 30 * 4);
static_assert(offsetof(LabelData, text7) == 34 * 4);
static_assert(offsetof(LabelData, number8) == 75 * 4);
static_assert(offsetof(LabelData, text9) == 76 * 4);
static_assert(offsetof(LabelData, text10) == 80 * 4);
static_assert(offsetof(LabelData, text11) == 144 * 4);
static_assert(sizeof(LabelElementNode) == 12);
static_assert(offsetof(LabelElementNode, text) == 4);
static_assert(sizeof(LabelElementData) == 8);
#endif

namespace {

constexpr const char *kTag = "LabelPrinter";
constexpr int kHeaderSize = 40;
constexpr int kItemSize = 24;
constexpr int kMaxItems = 128;
constexpr int kElementHeaderSize = 8;

// A node carrying the decimal text of value.
LabelElementNode *number_element(int type, int index, long long value) {
    char text[20];
    (void)std::snprintf(text, sizeof text, "%lld", value);
    return NewLabelElement(type, index, text);
}

template <std::size_t N>
const char *entry(const char *const (&group)[N], int index) {
    return index >= 1 && index <= static_cast<int>(N) ? group[index - 1] : nullptr;
}

// The text of element type t, index x, taken from the label content.
LabelElementNode *content_element(int type, int index, const LabelData &content) {
    switch (type) {
        case 1:
            return NewLabelElement(type, index, entry(content.text1, index));
        case 2:
            return NewLabelElement(type, index, entry(content.text2, index));
        case 3:
            return NewLabelElement(type, index, entry(content.text3, index));
        case 4:
            return NewLabelElement(type, index, entry(content.text4, index));
        case 5:
            return NewLabelElement(type, index, entry(content.text5, index));
        case 6:
            if (index >= 1 && index <= 3) {
                return number_element(type, index, content.number6[index - 1]);
            }
            return NewLabelElement(type, index, nullptr);
        case 7:
            return NewLabelElement(type, index, entry(content.text7, index));
        case 8:
            return number_element(type, index, content.number8);
        case 9:
            return NewLabelElement(type, index, entry(content.text9, index));
        case 10:
            return NewLabelElement(type, index, entry(content.text10, index));
        case 11:
            return NewLabelElement(type, index, entry(content.text11, index));
        default:
            return nullptr;
    }
}

}  // namespace

extern "C" {

TORVI_API LabelInfo *GetLabelInfo(uint8_t *bytes, int size) {
    if (bytes == nullptr || size < kHeaderSize + kItemSize) {
        return nullptr;
    }
    if ((size - kHeaderSize) % kItemSize != 0) {
        return nullptr;
    }
    const int count = (size - kHeaderSize) / kItemSize;
    if (bytes[23] != count || count > kMaxItems) {
        return nullptr;
    }
    auto *info = static_cast<LabelInfo *>(std::calloc(1, sizeof(LabelInfo)));
    if (info == nullptr) {
        return nullptr;
    }
    // Ends the number text; the caller's image keeps this zero (it is sent to the board that way).
    bytes[15] = 0;
    info->number =
        static_cast<uint16_t>(std::strtoll(reinterpret_cast<const char *>(bytes + 1), nullptr, 10));
    info->file16 = bytes[16];
    info->file17 = bytes[17];
    info->format_no = bytes[18];
    std::memcpy(info->file19, bytes + 19, 2);
    std::memcpy(info->file21, bytes + 21, 2);
    info->item_count = bytes[23];
    info->file24 = bytes[24];
    std::memcpy(info->items, bytes + kHeaderSize, static_cast<std::size_t>(count) * kItemSize);
    return info;
}

TORVI_API LabelElementNode *NewLabelElement(int type, int index, const char *text) {
    auto *node = static_cast<LabelElementNode *>(std::calloc(1, sizeof(LabelElementNode)));
    if (node == nullptr) {
        return nullptr;
    }
    node->type = static_cast<uint8_t>(type);
    node->index = static_cast<uint8_t>(index);
    if (text != nullptr) {
        node->text = ::strdup(text);
        if (node->text == nullptr) {
            std::free(node);
            return nullptr;
        }
        node->length = static_cast<uint16_t>(std::strlen(text));
    }
    return node;
}

TORVI_API void FreeLabelElement(LabelElementNode *node) {
    while (node != nullptr) {
        LabelElementNode *next = node->next;
        std::free(node->text);
        std::free(node);
        node = next;
    }
}

TORVI_API LabelElementNode *GetLabelElement(LabelInfo format, LabelData content) {
    LabelElementNode *head = number_element(0, 0, format.format_no + 1);
    if (head == nullptr) {
        return nullptr;
    }
    LabelElementNode *tail = head;
    const int count = format.item_count <= kMaxItems ? format.item_count : kMaxItems;
    for (int i = 0; i < count; ++i) {
        const int type = format.items[i][0];
        const int index = format.items[i][1];
        LabelElementNode *node = content_element(type, index, content);
        if (node == nullptr && (type < 1 || type > 11)) {
            TORVI_LOGE(kTag, "unkown label type %d", type);
            node = NewLabelElement(type, index, nullptr);
        }
        if (node == nullptr) {
            continue;
        }
        tail->next = node;
        tail = node;
    }
    return head;
}

TORVI_API int GetLabelElementLength(const LabelElementNode *node) {
    int length = 0;
    for (; node != nullptr; node = node->next) {
        length += node->length + kElementHeaderSize;
    }
    return length;
}

TORVI_API LabelElementData *GetLabelElementData(const LabelElementNode *node) {
    if (node == nullptr) {
        return nullptr;
    }
    const int length = GetLabelElementLength(node);
    torvi::MallocPtr<LabelElementData> record(
        static_cast<LabelElementData *>(std::calloc(1, sizeof(LabelElementData))));
    if (!record) {
        return nullptr;
    }
    record->data = static_cast<uint8_t *>(std::calloc(static_cast<std::size_t>(length), 1));
    if (record->data == nullptr) {
        return nullptr;
    }
    record->length = length;
    uint8_t *out = record->data;
    for (; node != nullptr; node = node->next) {
        out[0] = node->type;
        out[1] = node->index;
        out[2] = static_cast<uint8_t>(node->length >> 8);
        out[3] = static_cast<uint8_t>(node->length & 0xFF);
        if (node->length != 0) {
            std::memcpy(out + kElementHeaderSize, node->text, node->length);
        }
        out += kElementHeaderSize + node->length;
    }
    return record.release();
}

}  // extern "C"

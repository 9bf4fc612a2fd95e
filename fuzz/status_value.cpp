// zv::status_value: the value is a piece of the answer that comes after
// the subcategory and a ":", holds no line end, and ends at a line end (a
// carriage return before it left out), at the end of the answer, or at the
// longest value printed.
#include <string>

#include "property.hpp"
#include "zv/status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view rest = zvfuzz::text(data, size);
    const std::string subcategory(zvfuzz::take_part(rest));
    const std::string answer(zvfuzz::take_part(rest));
    const std::string_view whole(answer);
    const auto value = zv::status_value(whole, subcategory);

    const std::size_t found = whole.find(subcategory);
    if (!value) {
        ZV_PROPERTY(found == std::string_view::npos || whole.find(':', found) == std::string_view::npos);
        return 0;
    }
    ZV_PROPERTY(found != std::string_view::npos);
    ZV_PROPERTY(value->data() >= whole.data() && value->data() + value->size() <= whole.data() + whole.size());
    const std::size_t start = static_cast<std::size_t>(value->data() - whole.data());
    const std::size_t colon = whole.find(':', found);
    ZV_PROPERTY(colon != std::string_view::npos && start > colon && start <= colon + 2);
    ZV_PROPERTY(value->find('\n') == std::string_view::npos);
    const std::string_view after = whole.substr(start + value->size());
    ZV_PROPERTY(after.empty() || after[0] == '\n' || after.substr(0, 2) == "\r\n" ||
                value->size() == zv::kStatusValueLimit);
    return 0;
}

#include "card/read_only_on_card.hpp"

#include <cstdint>

#include "card/direct/exfat_file_entry.hpp"
#include "card/direct/exfat_folder_index.hpp"

namespace dcf {

bool exfatReadOnlyOnCard(const char *path, int fd, bool &readOnly) {
    uint16_t attributes = 0;
    if (!exfatAttributesOnCard(path, fd, attributes)) return false;
    readOnly = (attributes & kExfatReadOnly) != 0;
    return true;
}

}  // namespace dcf

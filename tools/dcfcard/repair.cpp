#include "repair.hpp"

#include <string>

#include "DCF.h"
#include "card.hpp"
#include "output.hpp"

namespace dcfcard {

int repairCard(int cameras, std::ostream &out, std::ostream &err) {
    applyLayout(readLayout(cameras, true));
    // The card does not tell the share of each pool that the recorder configured: no pool is
    // filled, a card without recordings keeps the slot files a cut left it.
    for (int db : kCardCategories) g_sDB[db].proportion = 0;
    LibraryOutput library;
    int result = DCF_Repair(cameras);
    library.end();
    out << printable(library.text(), true);
    if (result == -2) {
        err << "dcfcard repair: blank card: format it with dcfcard format\n";
        return kExitFindings;
    }
    if (result != 0) {
        err << "dcfcard repair: the card was not repaired (DCF_Repair returned " << result
            << "): it does not mount\n";
        return kExitFindings;
    }
    try {
        mountCatalogue(cameras);
    } catch (const CardError &e) {
        err << "dcfcard repair: the card does not mount: " << e.what() << "\n";
        return kExitFindings;
    }
    DCF_UnMount();
    out << "the card mounts\n";
    return kExitOk;
}

}  // namespace dcfcard

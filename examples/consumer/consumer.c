/* Reads the category table of the installed library; needs no card. */
#include <DCF.h>
#include <inttypes.h>
#include <stdio.h>

int main(void) {
    printf("dcf %s: %s keeps %" PRId64 "%% of the card\n", DCF_VERSION_TEXT,
           DCF_GetDBFolderName(DCF_DB_NORMAL), DCF_GetDBProportionByDB(DCF_DB_NORMAL));
    return 0;
}

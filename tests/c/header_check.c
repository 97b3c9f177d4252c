/* The public header compiles as C99 and the records have their sizes. */
#include <stdio.h>
#include <string.h>

#include "qv_regis.h"

int main(void) {
    ControlInfo header;
    InstallRecord install;
    memset(&header, 0, sizeof header);
    memset(&install, 0, sizeof install);
    install.options.flags = QV_FLAG_LOG_LOCAL;
    if (sizeof header != 64 || sizeof install != 384 || sizeof(ProfileRecord) != 310 ||
        sizeof(InstallIndexEntry) != 10 || sizeof(OptionBlock) != 176) {
        fprintf(stderr, "record sizes differ\n");
        return 1;
    }
    if (!QV_REF_IN_USE(0xF0004DF2u) || QV_REF_IN_USE(0xE0004DF2u)) {
        fprintf(stderr, "in-use test wrong\n");
        return 1;
    }
    /* Linked against the shared library: the version query answers. */
    if (QV_GET_VERSION() == NULL || QV_GET_VERSION()[0] == '\0') {
        fprintf(stderr, "no version\n");
        return 1;
    }
    printf("qv_regis %s\n", QV_GET_VERSION());
    return 0;
}

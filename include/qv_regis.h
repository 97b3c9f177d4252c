/*
 * qv_regis.h - the C interface of QV_REGIS, the Quorvale registration library.
 *
 * Records are declared byte for byte as they are stored in the network user
 * database (QV_NWLIC.IDB): little-endian fixed-width fields, no padding.
 * Callers read and write them directly.  Valid C99 and C++.
 */
#ifndef QV_REGIS_H
#define QV_REGIS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  if defined(QV_REGIS_BUILD)
#    define QV_EXPORT /* the module definition names the exports */
#  else
#    define QV_EXPORT __declspec(dllimport)
#  endif
#  define QV_CALL __stdcall
#else
#  define QV_EXPORT __attribute__((visibility("default")))
#  define QV_CALL
#endif

/* ---- file names and marks ------------------------------------------------ */

#define QV_DB_FILE_NAME      "QV_NWLIC.IDB"
#define QV_DB_BACKUP_NAME    "QV_NWLIC.BAK"
#define QV_INI_FILE_NAME     "quorvale.ini"
#define QV_SETUP_DIR_NAME    "PCSETUP"
#define QV_DEFAULT_PROFILE   "Default"

#define QV_HEADER_SIZE        64
#define QV_INDEX_ENTRY_SIZE   10
#define QV_PROFILE_SLOTS      64
#define QV_PROFILE_SIZE       310
#define QV_PROFILE_AREA_SIZE  (QV_PROFILE_SLOTS * QV_PROFILE_SIZE) /* 19840 */
#define QV_INSTALL_SIZE       384
#define QV_OPTION_BLOCK_SIZE  176
#define QV_MAX_INDEX_ENTRIES  6553      /* the index is one block below 64 KiB */
#define QV_MAX_NAME_LIST      16383     /* a name list is one block below 64 KiB */
#define QV_MAX_DB_DIR         80        /* the database directory field */
#define QV_MAX_OPEN_DIR       66        /* directories that open or create the file */

/* An index entry is in use when the top four bits of its reference are set. */
#define QV_REF_IN_USE_MARK    0xF0000000u
#define QV_REF_OFFSET_MASK    0x0FFFFFFFu
#define QV_REF_IN_USE(ref)    ((((uint32_t)(ref)) & QV_REF_IN_USE_MARK) == QV_REF_IN_USE_MARK)

/* OptionBlock.flags */
#define QV_FLAG_0001          0x0001u
#define QV_FLAG_0002          0x0002u
#define QV_FLAG_0004          0x0004u
#define QV_FLAG_0008          0x0008u
#define QV_FLAG_0010          0x0010u
#define QV_FLAG_0020          0x0020u
#define QV_FLAG_0040          0x0040u
#define QV_FLAG_0080          0x0080u
#define QV_FLAG_0100          0x0100u
#define QV_FLAG_0200          0x0200u
#define QV_FLAG_0400          0x0400u
#define QV_FLAG_LOG_LOCAL     0x0800u
#define QV_FLAG_1000          0x1000u
#define QV_FLAG_2000          0x2000u
#define QV_FLAG_4000          0x4000u
#define QV_FLAG_8000          0x8000u
#define QV_DEFAULT_FLAGS      0x848Fu

/* InstallRecord.override_mask: a set bit keeps the installation's own value */
#define QV_OVR_FLAG_0001      0x00001u
#define QV_OVR_FLAG_0002      0x00002u
#define QV_OVR_FLAG_0004      0x00004u
#define QV_OVR_FLAG_0008      0x00008u
#define QV_OVR_FLAG_0080      0x00080u
#define QV_OVR_FLAG_0100      0x00100u
#define QV_OVR_FLAG_0200      0x00200u
#define QV_OVR_FLAG_0400      0x00400u
#define QV_OVR_VALUE_4        0x00800u
#define QV_OVR_LOG_LOCAL      0x01000u
#define QV_OVR_VALUE_86       0x02000u
#define QV_OVR_VALUE_88       0x04000u
#define QV_OVR_VALUE_90       0x08000u
#define QV_OVR_TEXT_94        0x10000u
#define QV_OVR_VALUE_174      0x20000u

/* Message box styles and answers */
#define QV_MB_OK              0x0000u
#define QV_MB_YESNO           0x0004u
#define QV_MB_ICONSTOP        0x0010u
#define QV_MB_ICONQUESTION    0x0020u
#define QV_MB_ICONEXCLAMATION 0x0030u
#define QV_MB_TASKMODAL       0x2000u
#define QV_IDOK               1
#define QV_IDCANCEL           2
#define QV_IDYES              6
#define QV_IDNO               7

/* Drive types (VERIFY_INSTALL_DIR) */
#define QV_DRIVE_UNKNOWN      0
#define QV_DRIVE_REMOVABLE    2
#define QV_DRIVE_FIXED        3
#define QV_DRIVE_REMOTE       4

/* ---- records --------------------------------------------------------------- */

#pragma pack(push, 1)

typedef struct ControlInfo {
    uint8_t  mark_0[4];        /* 07 0A 44 04 */
    uint32_t header_size;      /* 64 */
    uint8_t  mark_8[5];        /* 03 01 66 72 00 */
    uint8_t  zero_13[7];
    uint8_t  reserved[16];
    int32_t  install_count;
    uint8_t  mark_40[4];       /* 39 39 38 01 */
    int32_t  index_entries;
    uint8_t  mark_48[8];       /* 0A 03 09 02 66 04 61 01 */
    int32_t  profile_count;
    uint8_t  mark_60[4];       /* 09 33 04 00 */
} ControlInfo;

typedef struct InstallIndexEntry {
    char     key[6];           /* first five characters of machine_name, NUL */
    uint32_t reference;        /* in use: 0xF0000000 | record offset; free: 0 */
} InstallIndexEntry;

typedef struct OptionBlock {
    uint32_t flags;
    uint16_t value_4;
    char     path[80];
    uint16_t value_86;
    uint16_t value_88;
    uint32_t value_90;
    char     text_94[80];
    uint16_t value_174;
} OptionBlock;

typedef struct ProfileRecord {
    char        name[40];
    char        description[80];
    uint32_t    created;
    uint32_t    modified;
    uint8_t     reserved[6];
    OptionBlock options;
} ProfileRecord;

typedef struct InstallRecord {
    char        machine_name[40];
    char        remarks[80];
    char        profile_name[40];
    uint8_t     reserved[16];
    char        subdir_name[14];
    uint32_t    created;
    uint32_t    modified;
    uint32_t    value_198;
    uint16_t    use_subdir;
    uint32_t    override_mask;
    OptionBlock options;
} InstallRecord;

#pragma pack(pop)

/* Compile-time checks of every size and field offset. */
#if defined(__cplusplus)
#  define QV_LAYOUT_CHECK(name, cond) static_assert(cond, #name)
#else
#  define QV_LAYOUT_CHECK(name, cond) typedef char qv_layout_check_##name[(cond) ? 1 : -1]
#endif

QV_LAYOUT_CHECK(control_info_size, sizeof(ControlInfo) == 64);
QV_LAYOUT_CHECK(ci_mark_0, offsetof(ControlInfo, mark_0) == 0);
QV_LAYOUT_CHECK(ci_header_size, offsetof(ControlInfo, header_size) == 4);
QV_LAYOUT_CHECK(ci_mark_8, offsetof(ControlInfo, mark_8) == 8);
QV_LAYOUT_CHECK(ci_zero_13, offsetof(ControlInfo, zero_13) == 13);
QV_LAYOUT_CHECK(ci_reserved, offsetof(ControlInfo, reserved) == 20);
QV_LAYOUT_CHECK(ci_install_count, offsetof(ControlInfo, install_count) == 36);
QV_LAYOUT_CHECK(ci_mark_40, offsetof(ControlInfo, mark_40) == 40);
QV_LAYOUT_CHECK(ci_index_entries, offsetof(ControlInfo, index_entries) == 44);
QV_LAYOUT_CHECK(ci_mark_48, offsetof(ControlInfo, mark_48) == 48);
QV_LAYOUT_CHECK(ci_profile_count, offsetof(ControlInfo, profile_count) == 56);
QV_LAYOUT_CHECK(ci_mark_60, offsetof(ControlInfo, mark_60) == 60);

QV_LAYOUT_CHECK(index_entry_size, sizeof(InstallIndexEntry) == 10);
QV_LAYOUT_CHECK(ie_key, offsetof(InstallIndexEntry, key) == 0);
QV_LAYOUT_CHECK(ie_reference, offsetof(InstallIndexEntry, reference) == 6);

QV_LAYOUT_CHECK(option_block_size, sizeof(OptionBlock) == 176);
QV_LAYOUT_CHECK(ob_flags, offsetof(OptionBlock, flags) == 0);
QV_LAYOUT_CHECK(ob_value_4, offsetof(OptionBlock, value_4) == 4);
QV_LAYOUT_CHECK(ob_path, offsetof(OptionBlock, path) == 6);
QV_LAYOUT_CHECK(ob_value_86, offsetof(OptionBlock, value_86) == 86);
QV_LAYOUT_CHECK(ob_value_88, offsetof(OptionBlock, value_88) == 88);
QV_LAYOUT_CHECK(ob_value_90, offsetof(OptionBlock, value_90) == 90);
QV_LAYOUT_CHECK(ob_text_94, offsetof(OptionBlock, text_94) == 94);
QV_LAYOUT_CHECK(ob_value_174, offsetof(OptionBlock, value_174) == 174);

QV_LAYOUT_CHECK(profile_record_size, sizeof(ProfileRecord) == 310);
QV_LAYOUT_CHECK(pr_name, offsetof(ProfileRecord, name) == 0);
QV_LAYOUT_CHECK(pr_description, offsetof(ProfileRecord, description) == 40);
QV_LAYOUT_CHECK(pr_created, offsetof(ProfileRecord, created) == 120);
QV_LAYOUT_CHECK(pr_modified, offsetof(ProfileRecord, modified) == 124);
QV_LAYOUT_CHECK(pr_reserved, offsetof(ProfileRecord, reserved) == 128);
QV_LAYOUT_CHECK(pr_options, offsetof(ProfileRecord, options) == 134);

QV_LAYOUT_CHECK(install_record_size, sizeof(InstallRecord) == 384);
QV_LAYOUT_CHECK(ir_machine_name, offsetof(InstallRecord, machine_name) == 0);
QV_LAYOUT_CHECK(ir_remarks, offsetof(InstallRecord, remarks) == 40);
QV_LAYOUT_CHECK(ir_profile_name, offsetof(InstallRecord, profile_name) == 120);
QV_LAYOUT_CHECK(ir_reserved, offsetof(InstallRecord, reserved) == 160);
QV_LAYOUT_CHECK(ir_subdir_name, offsetof(InstallRecord, subdir_name) == 176);
QV_LAYOUT_CHECK(ir_created, offsetof(InstallRecord, created) == 190);
QV_LAYOUT_CHECK(ir_modified, offsetof(InstallRecord, modified) == 194);
QV_LAYOUT_CHECK(ir_value_198, offsetof(InstallRecord, value_198) == 198);
QV_LAYOUT_CHECK(ir_use_subdir, offsetof(InstallRecord, use_subdir) == 202);
QV_LAYOUT_CHECK(ir_override_mask, offsetof(InstallRecord, override_mask) == 204);
QV_LAYOUT_CHECK(ir_options, offsetof(InstallRecord, options) == 208);

/* ---- exported functions ----------------------------------------------------- */

typedef uint16_t QV_HWND;        /* window handle (16-bit) */
typedef char   **NameList;       /* array of names, released with FREE_NAME_LIST */

/* Module frame */
QV_EXPORT int16_t QV_CALL WEP(int16_t reason);                               /* @1  */
QV_EXPORT void    QV_CALL TERMINATE(void);                                   /* @13 */
QV_EXPORT void    QV_CALL SET_DB_DIR(const char *directory);                 /* @34 */
QV_EXPORT void    QV_CALL GET_DB_DIR(char *buffer);       /* >= 81 bytes */   /* @3  */
QV_EXPORT void    QV_CALL GET_DB_FNAME(char *buffer);     /* >= 94 bytes */   /* @35 */

/* Database storage */
QV_EXPORT int16_t QV_CALL GET_CONTROL_INFO(ControlInfo *buffer);             /* @36 */
QV_EXPORT int16_t QV_CALL INSTALL_NETWORK_DB(const char *directory,
                                             int16_t entry_count);           /* @30 */
QV_EXPORT int16_t QV_CALL UNINSTALL_NETWORK_DB(const char *directory);       /* @29 */

/* Profiles */
QV_EXPORT int16_t        QV_CALL ADD_PROFILE(const ProfileRecord *record);   /* @26 */
QV_EXPORT int16_t        QV_CALL UPDATE_PROFILE(ProfileRecord *record);      /* @25 */
QV_EXPORT int16_t        QV_CALL DELETE_PROFILE(const char *name);           /* @24 */
QV_EXPORT ProfileRecord *QV_CALL GET_PROFILE(const char *name);              /* @19 */
QV_EXPORT ProfileRecord *QV_CALL GET_FIRST_PROFILE(void);                    /* @21 */
QV_EXPORT ProfileRecord *QV_CALL GET_NEXT_PROFILE(uint32_t ordinal);         /* @20 */
QV_EXPORT NameList       QV_CALL GET_PROFILE_NAME_LIST(uint32_t *count);     /* @22 */
QV_EXPORT void           QV_CALL FREE_NAME_LIST(uint32_t count, NameList list); /* @23 */

/* Installations */
QV_EXPORT int16_t        QV_CALL INSTALL_SINGLE_USER(const char *machine_name,
                                                     const char *remarks);   /* @28 */
QV_EXPORT int16_t        QV_CALL UNINSTALL_SINGLE_USER(const char *machine_name); /* @27 */
QV_EXPORT int16_t        QV_CALL UPDATE_INSTALL(InstallRecord *record);      /* @18 */
QV_EXPORT InstallRecord *QV_CALL GET_FIRST_INSTALL(int16_t merge);           /* @17 */
QV_EXPORT InstallRecord *QV_CALL GET_NEXT_INSTALL(uint32_t ordinal,
                                                  int16_t merge);            /* @16 */
QV_EXPORT InstallRecord *QV_CALL GET_INSTALL(const char *machine_name,
                                             int16_t merge);                 /* @15 */
QV_EXPORT int16_t        QV_CALL IS_LOG_LOCAL(const char *machine_name);     /* @2  */
QV_EXPORT NameList       QV_CALL GET_INSTALL_NAME_LIST(uint32_t max_count,
                                                       uint32_t *position,
                                                       uint32_t *count);     /* @14 */

/* Setup dialogs and settings */
QV_EXPORT int16_t QV_CALL REGISTERSINGLEUSERINSTALL(QV_HWND owner,
                                                    const char *settings_path); /* @8 */
QV_EXPORT int16_t QV_CALL REGISTERSERVERINSTALL(QV_HWND owner,
                                                const char *settings_path);     /* @7 */
QV_EXPORT int16_t QV_CALL REGISTERWORKSTATIONINSTALL(QV_HWND owner,
                                                     const char *settings_path); /* @6 */
QV_EXPORT int16_t QV_CALL DOYOUWANTTOREBOOT(QV_HWND owner);                   /* @5 */
QV_EXPORT int16_t QV_CALL WSMREBOOTPROC(QV_HWND dialog, uint16_t message,
                                        uint16_t wparam, int32_t lparam);    /* @9  */
QV_EXPORT int16_t QV_CALL WSMWORKSTATIONINSTALLPROC(QV_HWND dialog, uint16_t message,
                                                    uint16_t wparam, int32_t lparam); /* @10 */
QV_EXPORT int16_t QV_CALL WSMSERVERINSTALLPROC(QV_HWND dialog, uint16_t message,
                                               uint16_t wparam, int32_t lparam); /* @11 */
QV_EXPORT int16_t QV_CALL WSMINSTALLPROC(QV_HWND dialog, uint16_t message,
                                         uint16_t wparam, int32_t lparam);   /* @12 */
QV_EXPORT int16_t QV_CALL VERIFY_INSTALL_DIR(const char *path,
                                             int16_t must_be_network);       /* @37 */

/* ---- extensions (no ordinal) ---------------------------------------------------- */

/* A host program's own message boxes: called with the library lock released;
 * returns the id of the button pressed (QV_IDOK, QV_IDYES, QV_IDNO, ...). */
typedef int16_t (*QV_MESSAGE_HANDLER)(void *context, const char *text,
                                      const char *caption, uint16_t style);
QV_EXPORT void QV_SET_MESSAGE_HANDLER(QV_MESSAGE_HANDLER handler, void *context); /* NULL: default */

/* The library's version, "major.minor.patch". */
QV_EXPORT const char *QV_GET_VERSION(void);

/* Administration.  Like the database operations, these work on the database
 * that the calling task has open or opens (GET_DB_FNAME), except the
 * restore, which names its directory. */

/* Writes a consistent copy of the database to `target_path`, a new file (an
 * existing file is never replaced: 0, errno 80).  Workstations go on working
 * meanwhile: registrations and removals wait while the index is copied, each
 * profile slot and record is copied whole, and the copy's counters are those
 * of its areas.  1 done, 0 failed (reported). */
QV_EXPORT int16_t QV_BACKUP_NETWORK_DB(const char *target_path);

/* Puts the database file `source_path` (checked to be a whole database) in
 * place of the database in `directory`, which keeps the old one as
 * QV_NWLIC.BAK.  Refused while any other handle, of any process, has the
 * database open.  1 done, 0 failed (reported). */
QV_EXPORT int16_t QV_RESTORE_NETWORK_DB(const char *directory, const char *source_path);

/* A lock that another handle holds on the database file now. */
typedef struct QvLockInfo {
    uint32_t offset;
    uint32_t length;    /* 0: to the end of every possible file */
    int32_t  process;   /* the holder's process id where the system tells it, else -1 */
} QvLockInfo;

/* Fills `locks` with up to `max_count` locks of other holders, in order of
 * offset (the header is 0..63, the index 64.., then the profile slots and the
 * records, as GET_CONTROL_INFO's index_entries places them).  Result: the
 * number of locks found (which may exceed max_count), or -1. */
QV_EXPORT int32_t QV_GET_DB_LOCKS(QvLockInfo *locks, int32_t max_count);

#ifdef __cplusplus
}
#endif

#endif /* QV_REGIS_H */

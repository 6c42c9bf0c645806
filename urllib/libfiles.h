// Where the URL library's files lie below the installation directory (which
// ends in a backslash and is joined by plain concatenation):
//
//   config\urltype.ws          the category library file
//   config\urlclass.xml        the category dictionary
//   config\urltypedel.ws       the URLs the latest patch withdraws
//   config\<cache>.ws[_buf]    the verdict caches and their save buffers
//   config\url.ini             [UpdateFile] Update=1 while an update is pending
//   config\urltypepatch.dat    a patch, as the client delivers it (_buf: decrypted)
//   infopage\urltypepatch\     the unpacked patch
#pragma once

constexpr wchar_t LIB_CONFIG_DIR[] = L"config\\";
constexpr wchar_t LIB_PATCH_PARENT_DIR[] = L"infopage\\";
constexpr wchar_t LIB_PATCH_DIR_NAME[] = L"urltypepatch";

constexpr wchar_t LIB_FILE_NAME[] = L"urltype.ws";
constexpr wchar_t LIB_DICTIONARY_NAME[] = L"urlclass.xml";
constexpr wchar_t LIB_DEL_LIST_NAME[] = L"urltypedel.ws";
constexpr wchar_t LIB_PATCH_FILE_NAME[] = L"urltypepatch.dat";
constexpr wchar_t LIB_UPDATE_MARK_NAME[] = L"url.ini";

// The files a patch may bring, in the order they are taken over and removed.
constexpr const wchar_t* LIB_PATCH_FILES[] = {LIB_DICTIONARY_NAME, LIB_FILE_NAME,
                                               LIB_DEL_LIST_NAME};

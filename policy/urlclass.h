// The category dictionary "config\urlclass.xml": library category id to
// display name.
#pragma once

#include <stdint.h>

#include <map>
#include <string>

class UrlClass {
public:
    // Reads the dictionary; 1 when it was read completely. A failed load keeps
    // the previous table.
    int Load();

    // Category id (low 8 bits of the "id" attribute) to its "name".
    std::map<uint8_t, std::wstring> types;

private:
    int GetFilePath();
    int ReadInformation(uint32_t document);
    int ReadTypes(uint32_t document);
};

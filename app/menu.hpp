// Menu controller and the two pages.
#pragma once
#include <cstdint>

extern "C" {

extern std::uint8_t menuSwitch[3];  // refresh request, page, selected item
extern std::uint8_t changeflag2;    // static labels pending

void menuKey(void);
void menu(void);
void mainmenu(void);
void mainmenu2(void);

}  // extern "C"

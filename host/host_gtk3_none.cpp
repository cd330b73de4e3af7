// Built without GTK 3: the GTK3 mode is refused at start.
#include "host/host.h"

namespace kivhost {

bool Gtk3_Open(const char *)
{
    Host_Log("this kivhost was built without GTK 3: no gtk3 mode");
    return false;
}
unsigned long Gtk3_CreateSocket(HostInstance *, unsigned, unsigned, const std::string &)
{
    return 0;
}
void Gtk3_Destroy(HostInstance *) {}
bool Gtk3_Resize(HostInstance *, unsigned, unsigned)
{
    return false;
}
void Gtk3_Pump() {}
int Gtk3_Fd()
{
    return -1;
}

}  // namespace kivhost

void Start()
{
    Sys_CreateThread("first", First, nullptr, 0, 0);
    Sys_CreateThread("second", Second, nullptr, 0, 0);
    Sys_CreateThread("first", First, nullptr, 0, 0);
}

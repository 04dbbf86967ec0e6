// wmxlnk is the driver's static library linked into one shared object (the link pulls it
// in from DriverEntry, which wmxlnk_main.cpp defines); DriverEntry is its only export.

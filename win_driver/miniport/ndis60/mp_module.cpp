// wlanmp6 is the binding's static libraries linked into one shared object (the link pulls
// them in from DriverEntry, which mp_main.cpp defines); DriverEntry is its only export.

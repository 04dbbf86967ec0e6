// Status indications through a loaded wlanmp6 are covered in wlanmp6_test.cpp.

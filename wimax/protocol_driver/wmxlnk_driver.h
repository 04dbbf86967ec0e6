// wmxlnk's one export: the entry point the host calls when it loads the driver.
#pragma once

#include "platform/kernel/io.h"

/**
 * DriverEntry - load wmxlnk: create \Device\WMXLNK (SYSTEM and administrators only) with
 * the link \Global??\WMXLNK, register the NDIS 6.0 protocol "WMXLNK" and set the
 * dispatch and unload routines.
 * Context: PASSIVE_LEVEL, once per load. The registry path is not kept.
 * Return: STATUS_SUCCESS; the failing step's status (device or link), or
 * STATUS_UNSUCCESSFUL when NDIS refuses the registration, with every earlier step undone.
 */
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

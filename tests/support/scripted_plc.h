// Placeholder, replaced by the scripted PLC.
#pragma once

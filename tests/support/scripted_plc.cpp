#include "scripted_plc.h"

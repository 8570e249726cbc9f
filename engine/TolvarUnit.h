#pragma once
// The engine core in one include: engine, accounts, seen register.

#include "engine/InfoFiles.h"
#include "engine/MailbotRecord.h"
#include "engine/SeenRegister.h"
#include "engine/Tolvar.h"
#include "engine/TolvarAccount.h"
#include "engine/TolvarAccounts.h"

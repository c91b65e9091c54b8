// The controller's clock: local time, plus the internet reference offset when that option is on.
#include "core/CVOrderServerFormUnit.h"

#include "support/NTPFormUnit.h"

TDateTime TCVOrderServerForm::ReferenceTime()
{
    if (Settings.UseInternetReferenceTime && NTPForm != nullptr)
        return NTPForm->ReferenceNow();
    return dt::Now();
}

void TCVOrderServerForm::StartReferenceTime()
{
    if (Settings.UseInternetReferenceTime && NTPForm != nullptr)
        NTPForm->InitNTPTimeStamp();
}

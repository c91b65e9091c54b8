// The controller's clock.
#include "core/CVOrderServerFormUnit.h"

TDateTime TCVOrderServerForm::ReferenceTime()
{
    return dt::Now();
}

void TCVOrderServerForm::StartReferenceTime()
{
}

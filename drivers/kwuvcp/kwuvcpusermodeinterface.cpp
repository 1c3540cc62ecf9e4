/*
 * Declares the set's items in table order and reports through `valid` whether every declaration
 * succeeded.
 */
#include "kwuvcpusermodeinterface.h"

CKwUVcpUserModeInterface::CKwUVcpUserModeInterface(bool& valid)
{
    valid = m_bValid;
    for (ULONG i = 0; valid && i < kItemCount; i++)
        valid = m_AddValue(sm_Items[i].name, &m_Value(i), sm_Items[i].defaultValue);
}

/*
 * Supplies the three hardware queries as WMIC commands kept in batch files, and says how to run
 * them. As queryScriptIsFile returns true, Settings::getOldMac has checkBatFile write a missing
 * file, header line first, before getWMIC starts the command that queryScriptProcess names.
 */
#include "queryscript.h"

QueryScript queryScript(QueryKind kind)
{
    switch (kind) {
    case QueryKind::Cpu:
        return { QStringLiteral("cpuid.bat"), QStringLiteral("wmic cpu get processorid"),
            QStringLiteral("ProcessorId") };
    case QueryKind::Disk:
        return { QStringLiteral("diskid.bat"), QStringLiteral("wmic diskdrive where index=0 get serialnumber"),
            QStringLiteral("SerialNumber") };
    case QueryKind::Bios:
        return { QStringLiteral("biosid.bat"), QStringLiteral("wmic bios get serialnumber"),
            QStringLiteral("SerialNumber") };
    }
    return {};
}

QString queryScriptHeaderLine()
{
    // Replaces the search path for the batch run, so wmic is found in Wbem whatever PATH was
    // inherited.
    return QStringLiteral("set path=%SystemRoot%\\system32;%SystemRoot%;%SystemRoot%\\System32\\Wbem;\n");
}

bool queryScriptIsFile()
{
    return true;
}

void queryScriptProcess(const QueryScript &script, QString *program, QStringList *arguments)
{
    const QString &fileName = script.fileName;
    // Batch files run through the command interpreter; it finds the file in
    // the working directory, the program directory.
    *program = QStringLiteral("cmd.exe");
    *arguments = QStringList { QStringLiteral("/c"), fileName };
}

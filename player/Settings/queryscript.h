#pragma once

#include <QString>
#include <QStringList>

// The hardware query files of the old identifier scheme, one set per system:
// WMIC batch files on Windows (queryscript_win.cpp), shell scripts printing the
// same property name and value on Linux (queryscript_linux.cpp). A file is
// written once into the program directory: its first line is headerLine(), the
// rest the query's command text.
struct QueryScript
{
    QString fileName; // "cpuid.bat" / "cpuid.sh"
    QString command;
    QString property; // the name the output is cut at
};

enum class QueryKind { Cpu, Disk, Bios };

QueryScript queryScript(QueryKind kind);

// The first line of every query file, line feed included.
QString queryScriptHeaderLine();

// How a query file lying in the working directory is started.
void queryScriptProcess(const QString &fileName, QString *program, QStringList *arguments);

#pragma once

#include <QString>
#include <QStringList>

// The hardware queries of the old identifier scheme, one set per system: WMIC
// batch files on Windows (queryscript_win.cpp), shell commands printing the
// same property name and value on Linux (queryscript_linux.cpp). On Windows a
// file is written once into the program directory, which only administrators
// can write: its first line is headerLine(), the rest the query's command
// text. On Linux the state folder beside the programs is shared by every
// store account, so nothing is run from a file there: the command text is
// handed to the shell as it is built into the player, and fileName only
// names the query in the log.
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

// Whether the queries run from files in the program directory (written by
// Settings::checkBatFile first).
bool queryScriptIsFile();

// How a query is started (with the program directory as the working one).
void queryScriptProcess(const QueryScript &script, QString *program, QStringList *arguments);

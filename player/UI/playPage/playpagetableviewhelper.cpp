/*
 * Passes the parent on to QTableView and adds no behaviour.
 */
#include "playpagetableviewhelper.h"

PlayPageTableViewHelper::PlayPageTableViewHelper(QWidget *parent)
    : QTableView(parent)
{
}

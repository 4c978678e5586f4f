/* A new version that does not play: a "Tonvale.exe" that ends at once with
 * an error, every time it is started. The launcher must roll it back. */
int main(void)
{
    return 1;
}

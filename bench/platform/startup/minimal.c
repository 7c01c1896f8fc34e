/* The smallest program there is: starts and exits. */
int main(void)
{
    return 0;
}

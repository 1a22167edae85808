import { AppFrame } from './views/AppFrame';
import { ErrorScreen } from './views/ErrorScreen';

export default function App() {
  return (
    <ErrorScreen>
      <AppFrame />
    </ErrorScreen>
  );
}

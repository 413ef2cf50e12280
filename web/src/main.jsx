import { createRoot } from 'react-dom/client';
import '@fontsource-variable/geist';
import '@fontsource-variable/geist-mono';
import './style.css';
import { App } from './App.jsx';

document.title = 'Tessary';
createRoot(document.getElementById('root')).render(<App />);
